// A C shared library for the host: build with
//   go build -buildmode=c-shared -o libgo_demo.so .
// (build-cross runs exactly this per platform, with GOOS/GOARCH set).
package main

import "C"

//export dravik_demo_add
func dravik_demo_add(a, b C.int) C.int {
	return a + b
}

// c-shared needs a main package with a main function, which is never called.
func main() {}
