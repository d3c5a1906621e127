// "log.conf": the TOML parser and everything the loader reads, checks and builds from it (sinks, patterns,
// thread pools, loggers), short of registering the loggers with spdlog. File sinks are pointed into the
// scratch directory first, so that no input can create files elsewhere.

#include <new>
#include <string>
#include <string_view>

#include <quarn/logging/LogConfig.h>

#include "support/FuzzSupport.h"

namespace {

/// Every file name a [[sink]] may carry, replaced by a name in the scratch directory.
void ConfineFileSinks(toml::table& root) {
    toml::array* sinks = root["sink"].as_array();
    if (sinks == nullptr) return;
    for (toml::node& element : *sinks) {
        toml::table* sink = element.as_table();
        if (sink == nullptr) continue;
        for (const char* key : {"filename", "base_filename"}) {
            if (sink->get(key) != nullptr && sink->get(key)->is_string()) {
                sink->insert_or_assign(key, rangix::fuzz::ScratchDir() + "/logs/" + key + ".log");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (quarn::logging::detail::LogConfigTextRefusal(text)) return 0;
    try {
        toml::table root = toml::parse(text);
        ConfineFileSinks(root);
        quarn::logging::detail::LogConfigLoader(root).Build();
    } catch (const toml::parse_error&) {
    } catch (const quarn::logging::detail::LogConfigError&) {
    } catch (const std::bad_alloc&) {
        FUZZ_CHECK(false, "allocation failed");
    }
    return 0;
}
