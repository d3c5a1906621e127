#include <iostream>

#include <unistd.h>

#include <quarn/logging/StandardError.h>

#include "Converter.h"

int main(int argc, char* argv[]) {
    // Standard output carries the reports; the library's log lines go with the other diagnostics.
    quarn::logging::LogToStandardErrorUnlessConfigured();
    return cloudconv::Run(argc, argv, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
