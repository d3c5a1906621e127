#pragma once

// The library is built with hidden symbols; what carries RANGIX_API is its public interface.
#if defined(__GNUC__) || defined(__clang__)
#define RANGIX_API __attribute__((visibility("default")))
#else
#define RANGIX_API
#endif
