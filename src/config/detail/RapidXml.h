#pragma once

// rapidxml leaves a node's last-attribute and last-child links unset until the first one is appended and
// only reads them after that; optimised builds inline this far enough for GCC to warn about it anyway.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>
#pragma GCC diagnostic pop
