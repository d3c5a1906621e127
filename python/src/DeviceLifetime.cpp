#include "DeviceLifetime.h"

#include <map>
#include <utility>
#include <vector>

namespace rangix::python {
namespace {

// Touched with the GIL held only.
std::map<int, std::function<void()>>& Alive() {
    static auto* alive = new std::map<int, std::function<void()>>();
    return *alive;
}

int g_next_token = 0;

}  // namespace

int RememberForExit(std::function<void()> stop) {
    const int token = g_next_token++;
    Alive().emplace(token, std::move(stop));
    return token;
}

void ForgetForExit(int token) { Alive().erase(token); }

void RegisterExitHandler(py::module_& m) {
    m.def("_stop_all_devices", [] {
        // Stopping one device may release others (through the references its callback held), which then
        // forget themselves: each is looked up again before it is stopped.
        std::vector<int> tokens;
        for (const auto& entry : Alive()) tokens.push_back(entry.first);
        for (const int token : tokens) {
            const auto found = Alive().find(token);
            if (found == Alive().end()) continue;
            const std::function<void()> stop = found->second;
            stop();
        }
    });
    py::module_::import("atexit").attr("register")(m.attr("_stop_all_devices"));
}

}  // namespace rangix::python
