#pragma once

#include <cstddef>
#include <functional>

#include "FileReport.h"

namespace cloudconv {

/// Converts files 0 to `files` - 1 with `convert(file, worker)` on up to `workers` threads (on the calling
/// thread alone when `workers` is 1), taking the files in order. Each report goes to `deliver` on the
/// calling thread, in file order, as soon as it and every earlier one are done; once `deliver` returns
/// false no further file is started and later reports are dropped. While it waits, the calling thread
/// calls `idle` a few times a second. Every thread is joined before this returns, also when `deliver`
/// throws; `convert` must not throw.
void ConvertInFileOrder(std::size_t files, std::size_t workers,
                        const std::function<FileReport(std::size_t file, std::size_t worker)>& convert,
                        const std::function<bool(FileReport&)>& deliver, const std::function<void()>& idle);

}  // namespace cloudconv
