#pragma once

// Where this checkout's fixtures and this build tree's programs lie. Every target that links the
// test support has this header included first; the paths themselves are compiled into one small
// generated file per build tree, so that every other object is the same wherever the checkout
// lies and the compiler cache can share it between clones.
namespace tarvok::test {
const char* fixtures_dir();
const char* binary_dir();
}  // namespace tarvok::test

#define TARVOK_FIXTURES_DIR (::tarvok::test::fixtures_dir())
#define TARVOK_BINARY_DIR (::tarvok::test::binary_dir())
