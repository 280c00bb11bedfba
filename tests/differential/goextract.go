// Test helper for the differential extraction test, built at test time with the standard
// library only.
//
//	goextract extract <archive> <dir>   unpack the way a typical Go program does
//	goextract sign <seed-base64>        print the Ed25519 signature of stdin, base64
package main

import (
	"archive/zip"
	"crypto/ed25519"
	"encoding/base64"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"strings"
)

// extract follows the common pattern: join the name under dir (refusing escapes), create
// directories, links when the mode says so, and regular files with the mode the archive
// gives; the first error stops it and leaves what was written.
func extract(archive, dir string) error {
	r, err := zip.OpenReader(archive)
	if err != nil {
		return err
	}
	defer r.Close()
	root := filepath.Clean(dir) + string(os.PathSeparator)
	for _, f := range r.File {
		p := filepath.Join(dir, f.Name)
		if !strings.HasPrefix(p+string(os.PathSeparator), root) {
			return fmt.Errorf("%q: illegal path", f.Name)
		}
		mode := f.Mode()
		if f.FileInfo().IsDir() {
			if err := os.MkdirAll(p, mode.Perm()); err != nil {
				return err
			}
			continue
		}
		if err := os.MkdirAll(filepath.Dir(p), 0o755); err != nil {
			return err
		}
		if err := writeEntry(f, p, mode); err != nil {
			return fmt.Errorf("%q: %w", f.Name, err)
		}
	}
	return nil
}

func writeEntry(f *zip.File, p string, mode os.FileMode) error {
	rc, err := f.Open()
	if err != nil {
		return err
	}
	defer rc.Close()
	if mode&os.ModeSymlink != 0 {
		target, err := io.ReadAll(rc)
		if err != nil {
			return err
		}
		return os.Symlink(string(target), p)
	}
	out, err := os.OpenFile(p, os.O_WRONLY|os.O_CREATE|os.O_TRUNC, mode)
	if err != nil {
		return err
	}
	_, err = io.Copy(out, rc)
	if cerr := out.Close(); err == nil {
		err = cerr
	}
	return err
}

func sign(seedText string) error {
	seed, err := base64.StdEncoding.DecodeString(seedText)
	if err != nil || len(seed) != ed25519.SeedSize {
		return fmt.Errorf("bad seed")
	}
	msg, err := io.ReadAll(os.Stdin)
	if err != nil {
		return err
	}
	sig := ed25519.Sign(ed25519.NewKeyFromSeed(seed), msg)
	fmt.Println(base64.StdEncoding.EncodeToString(sig))
	return nil
}

func main() {
	var err error
	switch {
	case len(os.Args) == 4 && os.Args[1] == "extract":
		err = extract(os.Args[2], os.Args[3])
	case len(os.Args) == 3 && os.Args[1] == "sign":
		err = sign(os.Args[2])
	default:
		err = fmt.Errorf("usage: goextract extract <archive> <dir> | sign <seed-base64>")
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "goextract:", err)
		os.Exit(1)
	}
}
