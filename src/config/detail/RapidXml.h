#pragma once

// rapidxml leaves a node's last-attribute and last-child links unset until the first one is appended and
// only reads them after that; optimised builds inline this far enough for GCC to warn about it anyway.
// clang has no such warning (and would warn about the unknown option).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
