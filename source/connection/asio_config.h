#pragma once
// Read first in every file of every target that uses Asio: the quorvel_asio
// target hands it to the compiler with -include, ahead of the file's own lines.
//
// Asio settles its configuration once per file, when its configuration header
// is first read, and part of it from what the standard library has declared by
// then: with libstdc++, Asio allocates handler memory with std::aligned_alloc
// only if some standard header came first (_GLIBCXX_HAVE_ALIGNED_ALLOC). A file
// that includes Asio before any standard header gets operator new and delete
// instead, so one inline function has two bodies in one program, and a block
// allocated under one is freed under the other. Reading the standard library's
// configuration and then Asio's here, before anything else, gives every file
// the same Asio whatever it includes first. The test asio_config_check compares
// what every file of the build sees, so a file that escapes this fails there.

#include <cstddef>

#include <asio/detail/config.hpp>
