#pragma once
// The service's error value, as the code of kb/internal includes it; it lives
// in pkg/errors so that the pieces of kb/pkg, which include no kb/internal
// header, share it.
#include "pkg/errors/error.hpp"
