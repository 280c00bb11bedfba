#!/usr/bin/env python3
"""Times dravik-cli's build and verify against the least-work programs and the shell
pipelines a user would otherwise script, on the seeded datasets, and prints a ratio table.

Usage: bench/compare.py <build dir>
Environment:
  BENCH_DATA  where the datasets live (default: <build dir>/../bench-data)
  BENCH_SETS  datasets to run (default: "large many typical small huge budget")
  BENCH_REPS  measured rounds after the warm-up (default 3; huge gets one round of build
              and the least-work pack only, without a warm-up)

Each round runs every program once, in the same order (A B C D A B C D ...), so that a
change of machine load touches all of them alike; the table shows medians. Wall time,
CPU time (user + system of the process and its children) and peak RSS come from wait4
in bench/rusage_of.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUSAGE_OF = None  # set in main: bench/rusage_of of the build directory
PIPE_SETS = {"large", "many", "typical", "small"}
VERIFY_SETS = {"large", "many", "typical", "small", "budget"}
VERIFY_ONLY = {"budget"}  # a package at the verifier's byte budget


def run(argv, env=None):
    """Runs argv with its output discarded; returns (wall s, cpu s, peak RSS KiB)."""
    with tempfile.NamedTemporaryFile("r") as out:
        r = subprocess.run([RUSAGE_OF, out.name, *argv], env=env, stdout=subprocess.DEVNULL)
        if r.returncode != 0:
            sys.exit(f"failed ({r.returncode}): {' '.join(argv)}")
        wall, cpu, rss = out.read().split()
    return float(wall), float(cpu), int(rss)


def compressed_bytes(pkg):
    """DEFLATE data in a package, signature.json left out: what least_pack writes too."""
    with zipfile.ZipFile(pkg) as z:
        return sum(i.compress_size for i in z.infolist() if i.filename != "signature.json")


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine():
    model = "unknown"
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    cli = os.path.join(build, "dravik-cli")
    tools = os.path.join(build, "bench")
    global RUSAGE_OF
    RUSAGE_OF = os.path.join(tools, "rusage_of")
    data = os.path.abspath(os.environ.get("BENCH_DATA", os.path.join(build, "..", "bench-data")))
    sets = os.environ.get("BENCH_SETS", "large many typical small huge budget").split()
    reps = int(os.environ.get("BENCH_REPS", "3"))

    os.makedirs(data, exist_ok=True)
    subprocess.run([os.path.join(tools, "make_datasets"), data, *sets], check=True)

    work = tempfile.mkdtemp(prefix="dravik-bench-", dir=os.environ.get("TMPDIR", "/tmp"))
    try:
        env = dict(os.environ, TMPDIR=work)
        env1 = dict(env, DRAVIK_WORKERS="1")
        subprocess.run([cli, "keygen", "--out", f"{work}/keys"], check=True,
                       stdout=subprocess.DEVNULL, env=env)
        key = next(f"{work}/keys/{n}" for n in os.listdir(f"{work}/keys") if n.endswith(".signing.json"))
        pub = key.replace(".signing.json", ".pub.json")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", f"{work}/pipe.pem"],
                       check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "pkey", "-in", f"{work}/pipe.pem", "-pubout", "-out",
                        f"{work}/pipe.pub"], check=True)

        print(f"machine: {machine()}; load average at start: {loadavg()}")
        rows = []
        for name in sets:
            src = os.path.join(data, name)
            pkg, lw_out = f"{work}/{name}.dvp", f"{work}/{name}.lw"
            zip_out = f"{work}/{name}.zip"
            # The pipeline a publisher would script: digests of every file, a signature over
            # that list, and one zip of it all.
            pack_pipe = (
                f'set -e; cd "{src}"; rm -f "{zip_out}"; find . -type f -print0 | sort -z | '
                f'xargs -0 sha256sum > "{work}/SHA256SUMS"; '
                f'openssl pkeyutl -sign -inkey "{work}/pipe.pem" -rawin -in "{work}/SHA256SUMS" '
                f'-out "{work}/SHA256SUMS.sig"; zip -q -X -r "{zip_out}" .; '
                f'zip -q -X -j "{zip_out}" "{work}/SHA256SUMS" "{work}/SHA256SUMS.sig"')
            verify_pipe = (
                f'set -e; d=$(mktemp -d "{work}/unz-XXXXXX"); unzip -q "{zip_out}" -d "$d"; '
                f'openssl pkeyutl -verify -pubin -inkey "{work}/pipe.pub" -rawin '
                f'-in "$d/SHA256SUMS" -sigfile "$d/SHA256SUMS.sig" >/dev/null; '
                f'(cd "$d" && sha256sum -c --quiet SHA256SUMS); rm -rf "$d"')

            def lw_verify():
                r = run([f"{tools}/least_verify", pkg, f"{work}/lv"])
                shutil.rmtree(f"{work}/lv")  # not timed: the least work leaves its files
                return r

            pack = [
                ("build", lambda: run([cli, "build", src, "--key", key, "--out", pkg], env)),
                ("build 1 worker", lambda: run([cli, "build", src, "--key", key, "--out", pkg], env1)),
                ("least-work pack", lambda: run([f"{tools}/least_pack", src, lw_out])),
            ]
            verify = [
                ("verify", lambda: run([cli, "verify", pkg, "--pubkey", pub], env)),
                ("verify 1 worker", lambda: run([cli, "verify", pkg, "--pubkey", pub], env1)),
                ("least-work verify", lw_verify),
            ]
            if name in PIPE_SETS:
                pack.append(("pack pipeline", lambda: run(["bash", "-c", pack_pipe])))
                verify.append(("verify pipeline", lambda: run(["bash", "-c", verify_pipe])))
            groups = [] if name in VERIFY_ONLY else [("pack", pack)]
            if name in VERIFY_SETS:
                if name in VERIFY_ONLY:  # only the package is needed
                    run([cli, "build", src, "--key", key, "--out", pkg], env)
                groups.append(("verify", verify))
            rounds = 1 if name == "huge" else reps
            for op, progs in groups:
                if name == "huge":
                    # One round of the two that matter: 1 GiB through zlib takes long.
                    progs = [p for p in progs if p[0] in ("build", "least-work pack")]
                samples = {label: [] for label, _ in progs}
                for label, f in progs:  # warm-up, also makes the package the verifiers read
                    if name != "huge":
                        f()
                for _ in range(rounds):
                    for label, f in progs:
                        samples[label].append(f())
                med = {label: tuple(statistics.median(s[i] for s in v) for i in range(3))
                       for label, v in samples.items()}
                base = med["least-work " + op]
                pipe = med.get(op + " pipeline")
                for label, _ in progs:
                    wall, cpu, rss = med[label]
                    rows.append((name, label, wall, cpu, rss / 1024, wall / base[0], cpu / base[1],
                                 cpu / pipe[1] if pipe else None))
                if op == "pack" and os.path.exists(lw_out):
                    ratio = compressed_bytes(pkg) / os.path.getsize(lw_out)
                    rows.append((name, "deflated bytes / zlib level 6", None, None, None, ratio, None, None))
            sys.stdout.write(f"  {name} done (load {loadavg()})\n")
            sys.stdout.flush()
            for p in (pkg, lw_out, zip_out):
                if os.path.exists(p):
                    os.remove(p)

        print()
        print(f"{'dataset':<8} {'program':<28} {'wall s':>8} {'CPU s':>8} {'RSS MiB':>8} "
              f"{'wall/LW':>8} {'CPU/LW':>8} {'CPU/pipe':>9}")
        for name, label, wall, cpu, rss, rw, rc, rp in rows:
            def f(v, fmt):
                return format(v, fmt) if v is not None else "-"
            print(f"{name:<8} {label:<28} {f(wall, '8.2f')} {f(cpu, '8.2f')} {f(rss, '8.1f')} "
                  f"{f(rw, '8.3f')} {f(rc, '8.3f')} {f(rp, '9.3f')}")
        print(f"\nLW = the least-work program of the same operation (single-threaded, zlib); "
              f"medians of {reps} alternated rounds after a warm-up. Load average at end: {loadavg()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
