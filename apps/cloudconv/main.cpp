#include <iostream>

#include <unistd.h>

#include "Converter.h"

int main(int argc, char* argv[]) {
    return cloudconv::Run(argc, argv, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
