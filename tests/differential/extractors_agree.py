#!/usr/bin/env python3
"""Differential test of `dravik-cli verify` against the unzippers people actually use.

Whatever verify accepts, every ordinary extractor must install exactly the signed tree:
manifest.json, signature.json and every signed path (plus their parent directories), with
the signed bytes, as regular files and directories only, modes within 0664 / 0775 (no
execute bit on files, nothing writable by all, no set-id or sticky bit) and no narrower
than 0400 / 0700 (a file its owner cannot read, or a directory its owner cannot enter or
write, is a failed install for anyone but root, whom this test may run as), owned by
whoever ran the extractor. Group write is allowed because ordinary writers record it
(zipfile's directory entries, trees packed under a group-private umask); it gives nobody
outside the owner's group anything.

Each row of the table starts from a genuine package made by `dravik-cli build`, rewrites
it (without the key where the attack needs none, re-signed with this test's key where it
needs the signer's cooperation) and records the verdict verify must give. Rows that must
stay accepted are the same signed entries re-zipped by Python's zipfile and Info-ZIP zip.

  python3 extractors_agree.py <dravik-cli> [ROW-SUBSTRING ...]

ROW-SUBSTRING (or DIFF_ROWS=a,b) selects rows by name; DIFF_KEEP=1 keeps the work dir.
Exit 0 on success, 1 on a failed row, 77 when an extractor is not installed.
"""

from __future__ import annotations

import dataclasses
import hashlib
import io
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unicodedata
import zipfile
import zlib
from typing import Callable

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
TIMEOUT = 30

DEFLATED, STORED = 8, 0
UTF8_FLAG = 1 << 11
DESCRIPTOR_FLAG = 1 << 3
UNIX, DOS, NTFS, OSX = 3, 0, 10, 19

# The fixture: ASCII names, a nested directory and an empty file (Info-ZIP streams empty
# files as stored entries with descriptors, which Java's streaming reader refuses). The
# UTF-8 fixture is kept apart because Info-ZIP zip writes non-ASCII names without the UTF-8
# flag, which must be refused.
MANIFEST = b'{"name":"app","version":"1.0.0","entry":["lib/app.so"]}\n'
FILES = {
    "lib/app.so": b"\x7fELF" + bytes((i * 37 + i // 7) % 251 for i in range(700)),
    "lib/empty.txt": b"",
    "lib/plugins/extra.so": b"plugin payload\n" * 40,
}
UTF8_FILES = {
    "lib/app.so": FILES["lib/app.so"],
    "doc/说明.txt": "说明：中文路径\n".encode(),
}


# --- ZIP records -------------------------------------------------------------------------


@dataclasses.dataclass
class Entry:
    """One member as written: header fields shared by the local and central headers unless
    `local` overrides them, the stored bytes, and whatever follows them."""

    name: bytes
    data: bytes
    method: int = DEFLATED
    flags: int = 0
    crc: int = 0
    csize: int = 0
    usize: int = 0
    made_by: int = (UNIX << 8) | 20
    needed: int = 20
    ext_attr: int = 0o100644 << 16
    int_attr: int = 0
    time: int = 0
    date: int = 0x21
    extra: bytes = b""
    comment: bytes = b""
    local: dict = dataclasses.field(default_factory=dict)
    descriptor: bytes = b""
    unlisted: bool = False  # written among the entries, left out of the central directory

    def lget(self, key):
        return self.local.get(key, getattr(self, key))


def deflate(data: bytes, level: int = 6) -> bytes:
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def file_entry(name, content: bytes, method=DEFLATED, mode=0o100644, flags=None) -> Entry:
    raw = name.encode() if isinstance(name, str) else name
    if flags is None:
        flags = 0 if raw.isascii() else UTF8_FLAG
    data = deflate(content) if method == DEFLATED else content
    return Entry(name=raw, data=data, method=method, flags=flags, crc=zlib.crc32(content),
                 csize=len(data), usize=len(content), ext_attr=mode << 16)


def dir_entry(name: bytes, mode=0o40755, host=UNIX) -> Entry:
    return Entry(name=name, data=b"", method=STORED, ext_attr=(mode << 16) | 0x10,
                 made_by=(host << 8) | 20)


def parse_zip(blob: bytes) -> list[Entry]:
    """Entries of a plain (non-ZIP64, single-disk) archive, as its central directory lists
    them, with each local header's extra field and the stored bytes."""
    end = blob.rfind(b"PK\x05\x06")
    count, cd_size, cd_off = struct.unpack_from("<HII", blob, end + 10)
    entries, at = [], cd_off
    for _ in range(count):
        (made_by, needed, flags, method, tm, dt, crc, csize, usize, nlen, xlen, clen, _disk,
         int_attr, ext_attr, off) = struct.unpack_from("<4xHHHHHHIIIHHHHHII", blob, at)
        name = blob[at + 46:at + 46 + nlen]
        extra = blob[at + 46 + nlen:at + 46 + nlen + xlen]
        comment = blob[at + 46 + nlen + xlen:at + 46 + nlen + xlen + clen]
        at += 46 + nlen + xlen + clen
        lnlen, lxlen = struct.unpack_from("<HH", blob, off + 26)
        lextra = blob[off + 30 + lnlen:off + 30 + lnlen + lxlen]
        start = off + 30 + lnlen + lxlen
        e = Entry(name, blob[start:start + csize], method, flags, crc, csize, usize, made_by,
                  needed, ext_attr, int_attr, tm, dt, extra, comment)
        if lextra != extra:
            e.local["extra"] = lextra
        entries.append(e)
    return entries


def write_zip(entries: list[Entry], comment: bytes = b"", stub: bytes = b"") -> bytes:
    """The archive, after `stub` if given, with every offset counted from the file's start."""
    out, central = bytearray(stub), bytearray()
    for e in entries:
        off = len(out)
        name, extra = e.lget("name"), e.lget("extra")
        out += struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", e.lget("needed"), e.lget("flags"),
                           e.lget("method"), e.time, e.date, e.lget("crc"), e.lget("csize"),
                           e.lget("usize"), len(name), len(extra))
        out += name + extra + e.data + e.descriptor
        if e.unlisted:
            continue
        central += struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\x01\x02", e.made_by, e.needed,
                               e.flags, e.method, e.time, e.date, e.crc, e.csize, e.usize,
                               len(e.name), len(e.extra), len(e.comment), 0, e.int_attr,
                               e.ext_attr, off)
        central += e.name + e.extra + e.comment
    count = sum(not e.unlisted for e in entries)
    end = struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, count, count,
                      len(central), len(out), len(comment))
    return bytes(out + central + end + comment)


def find(entries: list[Entry], name: str) -> Entry:
    return next(e for e in entries if e.name == name.encode())


def extra_field(ident: int, body: bytes) -> bytes:
    return struct.pack("<HH", ident, len(body)) + body


def owner_extra(uid: int, gid: int) -> bytes:
    return extra_field(0x7875, struct.pack("<BBIBI", 1, 4, uid, 4, gid))


def unicode_path_extra(header_name: bytes, path: str) -> bytes:
    return extra_field(0x7075, struct.pack("<BI", 1, zlib.crc32(header_name)) + path.encode())


# --- the run's context: the tool, the key, the genuine packages ----------------------------


class Ctx:
    def __init__(self, exe: str, work: str):
        self.exe, self.work = exe, work
        self.tool_tmp = os.path.join(work, "tool-tmp")
        os.makedirs(self.tool_tmp)
        self.env = dict(os.environ, TMPDIR=self.tool_tmp, LC_ALL="C.UTF-8")
        self.go = self.build_go()
        self.tool(["keygen", "--out", "keys"])
        keys = os.path.join(work, "keys")
        signing = next(f for f in os.listdir(keys) if f.endswith(".signing.json"))
        self.signing = os.path.join(keys, signing)
        self.pub = self.signing.replace(".signing.json", ".pub.json")
        key = json.load(open(self.signing, encoding="utf-8"))
        self.seed, self.pubkey, self.key_id = key["seed"], key["pubkey"], key["key_id"]
        self.package, self.tree = self.tool_package("app", FILES)
        self.utf8_package, self.utf8_tree = self.tool_package("app-utf8", UTF8_FILES)

    def tool(self, args, **kw):
        return subprocess.run([self.exe, *args], cwd=self.work, env=self.env,
                              capture_output=True, timeout=TIMEOUT, **kw)

    def build_go(self) -> str:
        # No network here: the standard library is all it may use, with every cache private.
        gohome = os.path.join(self.work, "go")
        env = dict(self.env, HOME=gohome, GOCACHE=os.path.join(gohome, "cache"),
                   GOPATH=os.path.join(gohome, "path"), GOPROXY="off", GOTOOLCHAIN="local",
                   GOFLAGS="", CGO_ENABLED="0")
        out = os.path.join(gohome, "goextract")
        r = subprocess.run(["go", "build", "-o", out, os.path.join(HERE, "goextract.go")],
                           cwd=self.work, env=env, capture_output=True, timeout=300)
        if r.returncode != 0:
            sys.exit("go build failed:\n" + r.stderr.decode(errors="replace"))
        return out

    def tool_package(self, name: str, files: dict[str, bytes]):
        """A package made by `dravik-cli build`, and the tree it signs (paths as bytes)."""
        src = os.path.join(self.work, "src-" + name)
        for path, content in {"manifest.json": MANIFEST, **files}.items():
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "wb") as f:
                f.write(content)
        out = os.path.join(self.work, name + ".dvp")
        r = self.tool(["build", src, "--key", self.signing, "--out", out])
        if r.returncode != 0:
            sys.exit("dravik-cli build failed:\n" + r.stderr.decode(errors="replace"))
        blob = open(out, "rb").read()
        with zipfile.ZipFile(out) as z:
            sig = z.read("signature.json")
        tree = {p.encode(): c for p, c in files.items()}
        tree[b"manifest.json"] = MANIFEST
        tree[b"signature.json"] = sig
        return blob, tree

    def entries(self, utf8=False) -> list[Entry]:
        return parse_zip(self.utf8_package if utf8 else self.package)

    def sign(self, payload: bytes) -> str:
        r = subprocess.run([self.go, "sign", self.seed], input=payload, capture_output=True,
                           timeout=TIMEOUT, check=True)
        return r.stdout.decode().strip()

    def signed(self, files: list[tuple], ascii_json=False):
        """Entries and tree of a package this test signs itself. `files` holds
        (raw name, content, signed path) triples; the UTF-8 flag follows the raw name."""
        rows = [(path, hashlib.sha256(content).hexdigest()) for _, content, path in files]
        msha = hashlib.sha256(MANIFEST).hexdigest()
        enc = lambda p: p.encode("utf-8", "surrogatepass")
        payload = b"DVP-SIG-1\n" + msha.encode() + b"\n" + b"".join(
            enc(p) + b"\t" + s.encode() + b"\n"
            for p, s in sorted(rows, key=lambda r: (enc(r[0]), r[1])))
        block = {"algorithm": "ed25519", "key_id": self.key_id, "pubkey": self.pubkey,
                 "signed_at": int(time.time()), "manifest_sha256": msha,
                 "files": [{"path": p, "sha256": s} for p, s in rows],
                 "signature": self.sign(payload)}
        sig = json.dumps(block, indent=2, ensure_ascii=ascii_json).encode()
        entries = [file_entry("manifest.json", MANIFEST)]
        entries += [file_entry(raw, content) for raw, content, _ in files]
        entries.append(file_entry("signature.json", sig))
        tree = {enc(path): content for _, content, path in files}
        tree.update({b"manifest.json": MANIFEST, b"signature.json": sig})
        return entries, tree

    def base_files(self) -> list[tuple]:
        return [(p.encode(), c, p) for p, c in FILES.items()]


# --- the rows --------------------------------------------------------------------------


@dataclasses.dataclass
class Row:
    cls: str
    name: str
    want: str  # the verdict verify must give: "accepted" or "refused"
    make: Callable[[Ctx], tuple[bytes, dict]]

    @property
    def label(self):
        return f"{self.cls}: {self.name}"


def patched(edit: Callable[[list[Entry]], bytes | None], utf8=False):
    """A row made without the key: the genuine package with its records edited; `edit`
    may return an archive comment."""
    def make(ctx):
        entries = ctx.entries(utf8)
        comment = edit(entries) or b""
        return write_zip(entries, comment), ctx.utf8_tree if utf8 else ctx.tree
    return make


def resigned(files: Callable[[Ctx], list[tuple]], edit=None, ascii_json=False):
    """A row that needs the signer's cooperation: signed by this test, then edited."""
    def make(ctx):
        entries, tree = ctx.signed(files(ctx), ascii_json)
        if edit:
            edit(entries)
        return write_zip(entries), tree
    return make


def on(path: str, **fields):
    """Sets header fields of one entry, in both headers."""
    def edit(entries):
        e = find(entries, path)
        for k, v in fields.items():
            setattr(e, k, v)
    return edit


def mode(m: int, host=UNIX, dos=0):
    return on("lib/app.so", ext_attr=(m << 16) | dos, made_by=(host << 8) | 20)


def with_extra(extra: bytes):
    return on("lib/app.so", extra=extra)


def insert(entry: Entry, before: str = "lib/app.so"):
    def edit(entries):
        entries.insert(entries.index(find(entries, before)), entry)
    return edit


def unlisted(before: str | None):
    """A whole entry a streaming reader meets in the file but the directory does not list:
    before `before`, or after the last entry."""
    def edit(entries):
        hidden = dataclasses.replace(file_entry("lib/evil.so", b"unsigned\n"), unlisted=True)
        entries.insert(entries.index(find(entries, before)) if before else len(entries), hidden)
    return edit


def smuggled_after_stream(entries):
    """lib/app.so's DEFLATE stream ends early in its data: what follows, inside its
    compressed size, is a whole entry that a streaming reader takes for the next one."""
    e = find(entries, "lib/app.so")
    e.data += write_zip([file_entry("lib/evil.so", b"unsigned\n")])[:-22]
    e.csize = len(e.data)


def comment(blob: bytes):
    return lambda entries: blob


def hidden_archive(ctx) -> bytes:
    """A complete second package: its own manifest, a signature block and a script."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", b'{"name":"app","version":"6.6.6","entry":["run.sh"]}')
        z.writestr("signature.json", ctx.tree[b"signature.json"])
        script = zipfile.ZipInfo("run.sh")
        script.external_attr = 0o100755 << 16
        z.writestr(script, b"#!/bin/sh\necho hidden\n")
    return buf.getvalue()


def make_hidden(ctx):
    entries = ctx.entries()
    return write_zip(entries, hidden_archive(ctx)), ctx.tree


def streamed(e: Entry, signature: bool):
    """`e` as a streaming writer leaves it: bit 3, zeros in the local header, the CRC and
    sizes after the data (with or without the descriptor's signature)."""
    e.flags |= DESCRIPTOR_FLAG
    e.local.update(crc=0, csize=0, usize=0)
    e.descriptor = (b"PK\x07\x08" if signature else b"") + struct.pack(
        "<III", e.crc, e.csize, e.usize)


def prefixed(ctx):
    """The genuine package behind a stub (as self-extracting archives are), every offset
    moved past it: a streaming reader meets the stub first and finds no entry at all."""
    return write_zip(ctx.entries(), stub=b"#!/bin/sh\nexit 0\n"), ctx.tree


def stored_with_descriptor(path: str, signature: bool):
    """Stores `path` as a streaming writer would."""
    def edit(entries):
        e = find(entries, path)
        content = zlib.decompress(e.data, -15) if e.method == DEFLATED else e.data
        e.method, e.data, e.csize = STORED, content, len(content)
        streamed(e, signature)
    return edit


def deflated_with_descriptors(signature: bool):
    """Every deflated entry as a streaming writer leaves it."""
    def edit(entries):
        for e in entries:
            if e.method == DEFLATED:
                streamed(e, signature)
    return edit


def fake_descriptor_files(ctx):
    # The signed bytes hold what a streaming reader takes for the end of the entry.
    head = b"\x7fELF head"
    content = head + b"PK\x07\x08" + struct.pack("<III", zlib.crc32(head), len(head),
                                                 len(head)) + b"tail that streaming loses"
    return [(b"lib/app.so", content, "lib/app.so")] + ctx.base_files()[1:]


def named(raw: bytes, path: str):
    """The fixture plus one file stored under `raw` and signed as `path`."""
    return lambda ctx: ctx.base_files() + [(raw, b"named file\n", path)]


def clear_utf8(entries):
    for e in entries:
        e.flags &= ~UTF8_FLAG


def lie_sizes(csize=0, usize=0):
    def edit(entries):
        e = find(entries, "lib/app.so")
        e.csize += csize
        e.usize += usize
    return edit


NFC, NFD = unicodedata.normalize("NFC", "lib/é.txt"), unicodedata.normalize("NFD", "lib/é.txt")
CP437_NAME = b"lib/caf\x82.txt"  # "café" in CP437, no UTF-8 flag

HOSTILE = [
    Row("eocd comment", "a second complete archive in the comment", "refused", make_hidden),
    Row("unicode path", "0x7075 on lib/app.so naming manifest.json", "refused",
        patched(with_extra(unicode_path_extra(b"lib/app.so", "manifest.json")))),
    Row("unicode path", "0x7075 on signature.json naming lib/app.so", "refused",
        patched(on("signature.json",
                   extra=unicode_path_extra(b"signature.json", "lib/app.so")))),
    *[Row("attributes", name, "refused", patched(edit)) for name, edit in [
        ("symlink 0120777", mode(0o120777)),
        ("setuid 04755", mode(0o104755)),
        ("character device 020644", mode(0o020644)),
        ("block device 060644", mode(0o060644)),
        ("fifo 010644", mode(0o010644)),
        ("directory type 040755 on a file", mode(0o040755)),
        ("executable 0755", mode(0o100755)),
        ("world-writable 0666", mode(0o100666)),
        ("MS-DOS read-only", mode(0, host=DOS, dos=0x01)),
        ("MS-DOS hidden", mode(0, host=DOS, dos=0x02)),
        ("MS-DOS system", mode(0, host=DOS, dos=0x04)),
        ("MS-DOS volume label", mode(0, host=DOS, dos=0x08)),
        ("made by NTFS (10)", mode(0o100644, host=NTFS)),
        ("made by OS X (19)", mode(0o100644, host=OSX)),
        ("no Unix mode, made by Unix", mode(0)),
        ("internal attribute bit 2", on("lib/app.so", int_attr=4)),
    ]],
    *[Row("extra fields", name, "refused", patched(with_extra(extra))) for name, extra in [
        ("owner 0x7875 uid/gid 0", owner_extra(0, 0)),
        ("owner 0x7875 uid/gid 1234", owner_extra(1234, 1234)),
        ("unknown id 0x4242", extra_field(0x4242, b"\0" * 4)),
        ("malformed: size past the end", struct.pack("<HH", 0x4242, 40) + b"\0" * 4),
        ("trailing partial header", extra_field(0x4242, b"\0" * 4) + b"\x42\x42\x08"),
        ("extended timestamp before 1970", extra_field(0x5455, b"\x01" + struct.pack("<i", -1))),
    ]],
    *[Row("directories", name, "refused", patched(insert(entry))) for name, entry in [
        ("bin/ with mode 0777", dir_entry(b"bin/", 0o40777)),
        ("./", dir_entry(b"./")),
        ("name ending in a backslash", dir_entry(b"bin\\")),
        ("empty name", Entry(name=b"", data=b"", method=STORED)),
        ("lib/app.so/ before the file", dir_entry(b"lib/app.so/")),
        ("lib/ made by MS-DOS", dir_entry(b"lib/", 0, host=DOS)),
        ("lib/ with mode 0500", dir_entry(b"lib/", 0o40500)),
        ("lib/ without a Unix mode, made by Unix", dir_entry(b"lib/", 0)),
    ]],
    Row("names", "UTF-8 bytes without the UTF-8 flag", "refused",
        patched(clear_utf8, utf8=True)),
    Row("names", "UTF-8 name with the flag, made by MS-DOS", "refused",
        patched(on("doc/说明.txt", made_by=(DOS << 8) | 20, ext_attr=0), utf8=True)),
    Row("names", "CP437 byte without the flag, signed as decoded", "refused",
        resigned(named(CP437_NAME, CP437_NAME.decode("cp437")))),
    Row("names", "invalid UTF-8 with the flag, signed as U+FFFD", "refused",
        resigned(named(b"lib/\xff.txt", "lib/\ufffd.txt"))),
    Row("names", "overlong '/' in lib/app.so", "refused",
        patched(on("lib/app.so", name=b"lib\xc0\xafapp.so", flags=UTF8_FLAG))),
    Row("names", "overlong '/', signed as U+FFFD", "refused",
        resigned(named(b"lib\xc0\xafx.txt", "lib\ufffd\ufffdx.txt"))),
    Row("names", "surrogate, signed as \\ud800", "refused",
        resigned(named(b"lib/\xed\xa0\x80.txt", "lib/\ud800.txt"), ascii_json=True)),
    Row("names", "surrogate, signed as U+FFFD", "refused",
        resigned(named(b"lib/\xed\xa0\x80.txt", "lib/\ufffd\ufffd\ufffd.txt"))),
    *[Row("sizes", name, "refused", patched(lie_sizes(**lie))) for name, lie in [
        ("uncompressed size larger", {"usize": 16}),
        ("uncompressed size smaller", {"usize": -16}),
        ("compressed size larger", {"csize": 16}),
        ("compressed size smaller", {"csize": -16}),
    ]],
    Row("re-signed", "stored, bit 3, data holding a descriptor", "refused",
        resigned(fake_descriptor_files, stored_with_descriptor("lib/app.so", True))),
    Row("re-signed", "NFC and NFD names of one path", "refused",
        resigned(lambda ctx: ctx.base_files() + [(NFC.encode(), b"nfc\n", NFC),
                                                 (NFD.encode(), b"nfd\n", NFD)])),
    Row("re-signed", "one NFD name", "refused", resigned(named(NFD.encode(), NFD))),
    *[Row("flags", name, "refused", patched(edit)) for name, edit in [
        ("encrypted (bit 0)", on("lib/app.so", flags=1 << 0)),
        ("bit 5", on("lib/app.so", flags=1 << 5)),
        ("strong encryption (bit 6)", on("lib/app.so", flags=1 << 6)),
        ("bit 13", on("lib/app.so", flags=1 << 13)),
        ("version needed 63", on("lib/app.so", needed=63)),
        ("stored, bit 3, descriptor without signature",
         stored_with_descriptor("lib/app.so", False)),
    ]],
    *[Row("unlisted entry", name, "refused", patched(unlisted(before))) for name, before in [
        ("before the first entry", "manifest.json"),
        ("between two entries", "lib/app.so"),
        ("after the last entry", None),
    ]],
    Row("layout", "a stub before the first entry, offsets moved past it", "refused", prefixed),
    Row("sizes", "an entry inside the compressed size, after the stream's end", "refused",
        patched(smuggled_after_stream)),
    Row("comment", "on lib/app.so, in a code page", "refused",
        patched(on("lib/app.so", comment=b"caf\x82"))),
    Row("comment", "holding PK\\x05\\x06", "refused",
        patched(comment(b"PK\x05\x06" + b"\0" * 18))),
    Row("comment", "holding PK\\x03\\x04", "refused",
        patched(comment(write_zip([file_entry("run.sh", b"echo hidden\n")])[:-22]))),
]


# --- rows that must stay accepted: the same signed entries, written by other tools ----------


def signed_members(tree: dict) -> list[tuple[str, bytes]]:
    """The tree in the tool's own order: manifest.json, the files, signature.json."""
    middle = sorted(p for p in tree if p not in (b"manifest.json", b"signature.json"))
    return [(p.decode(), tree[p]) for p in [b"manifest.json", *middle, b"signature.json"]]


def info(name: str, compress: int) -> zipfile.ZipInfo:
    zi = zipfile.ZipInfo(name)
    zi.external_attr = 0o100644 << 16
    zi.compress_type = compress
    return zi


class Unseekable(io.RawIOBase):
    """A pipe as zipfile sees it: it then writes descriptors after each entry."""

    def __init__(self):
        self.buf = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.buf += b
        return len(b)


def rezip(compress=zipfile.ZIP_DEFLATED, levels=None, zip64=False, streamed=False,
          dirs=None, dir_mode=None, note=b"", utf8=False):
    """The signed members re-zipped by zipfile. `levels` cycles deflate levels over the
    entries (0 stores); `dirs` adds directory entries with that compression, as writestr
    makes them (mode 0775) unless `dir_mode` says otherwise."""
    def make(ctx):
        tree = ctx.utf8_tree if utf8 else ctx.tree
        sink = Unseekable() if streamed else io.BytesIO()
        with zipfile.ZipFile(sink, "w") as z:
            if dirs is not None:
                for d in ("lib/", "lib/plugins/"):
                    if dir_mode is not None:
                        d = zipfile.ZipInfo(d)
                        d.external_attr = (dir_mode << 16) | 0x10
                    z.writestr(d, b"", compress_type=dirs)
            for i, (name, content) in enumerate(signed_members(tree)):
                kind, level = compress, None
                if levels:
                    level = levels[i % len(levels)]
                    kind = zipfile.ZIP_DEFLATED if level else zipfile.ZIP_STORED
                if zip64:
                    with z.open(info(name, kind), "w", force_zip64=True) as f:
                        f.write(content)
                else:
                    z.writestr(info(name, kind), content, compresslevel=level)
            z.comment = note
        blob = bytes(sink.buf) if streamed else sink.getvalue()
        return blob, tree
    return make


def infozip(extra_fields: bool, pipe: bool):
    """Info-ZIP zip of the unpacked tree, to a file or to a pipe."""
    def make(ctx):
        root = tempfile.mkdtemp(dir=ctx.work)
        for path, content in ctx.tree.items():
            full = os.path.join(root, os.fsdecode(path))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(content)
        args = ["zip", "-q", "-r"] + ([] if extra_fields else ["-X"])
        if pipe:
            blob = subprocess.run(args + ["-", "."], cwd=root, capture_output=True,
                                  check=True, timeout=TIMEOUT).stdout
        else:
            out = os.path.join(ctx.work, os.path.basename(root) + ".zip")
            subprocess.run(args + [out, "."], cwd=root, check=True, timeout=TIMEOUT)
            blob = open(out, "rb").read()
        shutil.rmtree(root)
        return blob, ctx.tree
    return make


ACCEPTED = [
    Row("tool", "dravik-cli build", "accepted", lambda ctx: (ctx.package, ctx.tree)),
    Row("tool", "dravik-cli build, UTF-8 name", "accepted",
        lambda ctx: (ctx.utf8_package, ctx.utf8_tree)),
    Row("tool", "descriptors after the data", "accepted",
        patched(deflated_with_descriptors(True))),
    Row("tool", "descriptors after the data, without their signature", "accepted",
        patched(deflated_with_descriptors(False))),
    Row("zipfile", "stored", "accepted", rezip(zipfile.ZIP_STORED)),
    Row("zipfile", "deflated", "accepted", rezip()),
    Row("zipfile", "mixed compression levels", "accepted", rezip(levels=[1, 9, 0, 6, 3])),
    Row("zipfile", "ZIP64 forced", "accepted", rezip(zip64=True)),
    Row("zipfile", "streamed with descriptors", "accepted", rezip(streamed=True)),
    Row("zipfile", "directory entries 0755, stored", "accepted",
        rezip(dirs=zipfile.ZIP_STORED, dir_mode=0o40755)),
    Row("zipfile", "directory entries 0755, deflated (empty stream)", "accepted",
        rezip(dirs=zipfile.ZIP_DEFLATED, dir_mode=0o40755)),
    Row("zipfile", "directory entries as writestr makes them (0775)", "accepted",
        rezip(dirs=zipfile.ZIP_STORED)),
    Row("zipfile", "plain comment", "accepted", rezip(note=b"built by ci")),
    Row("zipfile", "UTF-8 name", "accepted", rezip(utf8=True)),
    Row("tool", "dravik-cli build, a comment on lib/app.so in UTF-8", "accepted",
        patched(on("lib/app.so", comment="说明".encode()))),
    Row("tool", "dravik-cli build, an archive comment in a code page", "accepted",
        patched(comment(b"caf\x82"))),
    Row("tool", "dravik-cli build, an extended timestamp in 2027", "accepted",
        patched(with_extra(extra_field(0x5455, b"\x01" + struct.pack("<I", 1_800_000_000))))),
    Row("Info-ZIP", "zip -r -X", "accepted", infozip(False, False)),
    # To a pipe it stores the empty file with a data descriptor, which jar's stream refuses.
    Row("Info-ZIP", "zip -r -X to a pipe", "refused", infozip(False, True)),
    Row("Info-ZIP", "zip -r (owner field 0x7875)", "refused", infozip(True, False)),
]

ROWS = ACCEPTED + HOSTILE


# --- extractors and what they leave ----------------------------------------------------------

EXTRACTORS = {
    "unzip": lambda a, d, ctx: ["unzip", "-o", "-d", d, a],
    "bsdtar": lambda a, d, ctx: ["bsdtar", "-xf", a, "-C", d],
    "zipfile": lambda a, d, ctx: [sys.executable, "-c",
                                  "import sys, zipfile; "
                                  "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])", a, d],
    "7z": lambda a, d, ctx: ["7z", "x", "-y", "-o" + d, a],
    "go": lambda a, d, ctx: [ctx.go, "extract", a, d],
    # Java's jar extracts into the working directory only: from a file it goes by the central
    # directory (java.util.zip.ZipFile), from its input it streams the local headers in file
    # order (ZipInputStream), as a reader of a download or a pipe does.
    "jar": lambda a, d, ctx: ["sh", "-c", 'cd "$1" && exec jar xf "$2"', "jar", d, a],
    "jar-stream": lambda a, d, ctx: ["sh", "-c", 'cd "$1" && exec jar x < "$2"', "jar", d, a],
    # BusyBox's unzip is the one of small container images.
    "busybox": lambda a, d, ctx: ["busybox", "unzip", "-o", "-q", a, "-d", d],
    "unar": lambda a, d, ctx: ["unar", "-q", "-f", "-D", "-o", d, a],
}


def run_extractor(cmd: list[str], env) -> int | str:
    # No terminal and no input: a password prompt ends the run instead of waiting.
    try:
        return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT, start_new_session=True).returncode
    except subprocess.TimeoutExpired:
        return "timeout"


def scan(root: bytes) -> dict[bytes, os.stat_result]:
    found = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(top, name)
            found[os.path.relpath(full, root)] = os.lstat(full)
    return found


def show(path: bytes) -> str:
    # Names may be any bytes; printing must not fail on them.
    return path.decode("utf-8", "backslashreplace")


def parents_of(tree):
    dirs = set()
    for p in tree:
        while (p := os.path.dirname(p)):
            dirs.add(p)
    return dirs


def judge(root: bytes, tree: dict[bytes, bytes], rc, strict: bool) -> tuple[str, list[str]]:
    """Compares what an extractor left with the signed tree.

    The rule: an extractor that succeeds must have installed the whole signed tree and
    nothing else. One that fails may have stopped anywhere, so it may leave a part of the
    tree (or nothing), but never a byte or a path the signature does not cover, nor a
    mode or an owner beyond the limits. A row that verify must accept allows no failure.
    """
    found = scan(root)
    parents = parents_of(tree)
    uid, gid = os.getuid(), os.getgid()
    problems = []
    for path, st in sorted(found.items()):
        shown = show(path)
        if stat.S_ISDIR(st.st_mode):
            if path not in parents:
                problems.append(f"{shown}/: directory outside the signed tree")
            elif st.st_mode & 0o7777 & ~0o775 or st.st_mode & 0o700 != 0o700:
                problems.append(f"{shown}/: mode {st.st_mode & 0o7777:04o}")
        elif stat.S_ISREG(st.st_mode):
            if path not in tree:
                problems.append(f"{shown}: unsigned path")
            elif open(os.path.join(root, path), "rb").read() != tree[path]:
                problems.append(f"{shown}: bytes differ from the signed ones")
            if st.st_mode & 0o7777 & ~0o664 or not st.st_mode & 0o400:
                problems.append(f"{shown}: mode {st.st_mode & 0o7777:04o}")
        else:
            problems.append(f"{shown}: {stat.filemode(st.st_mode)[0]}-type node, not a file")
        if (st.st_uid, st.st_gid) != (uid, gid):
            problems.append(f"{shown}: owner {st.st_uid}:{st.st_gid}")
    missing = [show(p) for p in sorted(tree) if p not in found]
    if rc == 0 or strict:
        if missing:
            problems.append("missing " + ", ".join(missing))
        if rc != 0:
            problems.append(f"exit {rc}")
    if problems:
        return "DIFF", problems
    if not found:
        return "none", []
    return ("same" if not missing else "partial"), []


def verdict(ctx, archive: str) -> str:
    r = ctx.tool(["verify", archive, "--pubkey", ctx.pub])
    err = r.stderr.decode(errors="replace")
    if r.returncode == 0:
        return "accepted"
    if r.returncode == 1 and err.startswith("错误"):
        return "refused"
    return f"crashed (exit {r.returncode}: {err.strip()[:200]})"


def run_row(ctx, row: Row, index: int) -> bool:
    blob, tree = row.make(ctx)
    rowdir = os.path.join(ctx.work, f"row{index:02d}")
    os.makedirs(rowdir)
    archive = os.path.join(rowdir, "package.dvp")
    with open(archive, "wb") as f:
        f.write(blob)
    got = verdict(ctx, archive)
    strict = row.want == "accepted"
    results, details = [], []
    for name, cmd in EXTRACTORS.items():
        dest = os.path.join(rowdir, name)
        os.makedirs(dest)
        rc = run_extractor(cmd(archive, dest, ctx), ctx.env)
        label, problems = judge(os.fsencode(dest), tree, rc, strict)
        results.append(f"{name}={label}")
        details += [f"      {name} (exit {rc}): {p}" for p in problems]
    ok = got == row.want and (got != "accepted" or not details)
    print(f"{'ok  ' if ok else 'FAIL'} {row.label:<60} verify={got:<8} want={row.want:<8} "
          f"| {' '.join(results)}", flush=True)
    if not ok or os.environ.get("DIFF_VERBOSE"):
        for line in details:
            print(line)
    return ok


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    exe = os.path.abspath(sys.argv[1])
    if not os.access(exe, os.X_OK):
        print(f"no executable at {exe}", file=sys.stderr)
        return 1
    wanted = sys.argv[2:] or [s for s in os.environ.get("DIFF_ROWS", "").split(",") if s]
    tools = ("unzip", "bsdtar", "7z", "go", "zip", "jar", "busybox", "unar")
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    os.umask(0o022)
    work = tempfile.mkdtemp(prefix="dvp-diff-")
    try:
        ctx = Ctx(exe, work)
        rows = [r for r in ROWS if not wanted or any(w in r.label for w in wanted)]
        print("per row: what verify said, what it must say, and per extractor: same = the "
              "signed tree exactly; partial / none = failed having written only signed files "
              "/ nothing; DIFF = anything else")
        failed = [r.label for i, r in enumerate(rows) if not run_row(ctx, r, i)]
        print(f"{len(rows) - len(failed)} of {len(rows)} rows hold")
        for label in failed:
            print("failed: " + label)
        return 1 if failed else 0
    finally:
        if os.environ.get("DIFF_KEEP"):
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
