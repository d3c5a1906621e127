#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/spdlog.h>

#include "LogConfigEntry.h"
#include "LogConfigSinks.h"

namespace quarn::logging::detail {

/// Asynchronous loggers hold their thread pool only weakly; the pools a configuration created live here
/// until the process ends.
inline void RetainThreadPools(std::vector<std::shared_ptr<spdlog::details::thread_pool>> pools) {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<spdlog::details::thread_pool>> retained;
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& pool : pools) retained.push_back(std::move(pool));
}

/// Applies a parsed "log.conf": sinks, then patterns, then thread pools, then loggers. Everything is
/// built and checked before the first logger is registered, and a failed registration takes back the
/// loggers registered before it, so a configuration takes effect whole or not at all.
class LogConfigLoader {
  public:
    explicit LogConfigLoader(const toml::table& root) : m_root(root) {}

    /// Throws LogConfigError naming the offending entry; nothing stays registered then.
    void Apply() {
        Build();
        Register();
    }

    /// Everything Apply does before the first registration: reads and checks the whole configuration and
    /// builds its sinks, thread pools and loggers. What it builds lives as long as the loader.
    void Build() {
        ReadGlobalPattern();
        ReadSinks();
        ReadPatterns();
        ReadThreadPools();
        BuildLoggers();
    }

  private:
    using ThreadPoolPtr = std::shared_ptr<spdlog::details::thread_pool>;
    // Each queued message holds a few hundred bytes, allocated up front by the pool.
    static constexpr int64_t kMaxQueueSize = int64_t{1} << 20;
    static constexpr int64_t kMaxThreads = 1000;  // spdlog's own limit
    static constexpr int64_t kDefaultQueueSize = 8192;
    static constexpr int64_t kDefaultThreads = 1;

    struct PendingLogger {
        std::shared_ptr<spdlog::logger> logger;
        std::string label;
        std::optional<std::string> pattern;  ///< the logger's own pattern text, if it names one
    };

    void ReadGlobalPattern() {
        const toml::node* node = m_root.get("global_pattern");
        if (node == nullptr) return;
        if (!node->is_string()) throw LogConfigError("global_pattern must be a string");
        m_global_pattern = node->as_string()->get();
    }

    void ReadSinks() {
        for (const ConfigEntry& entry : EntriesOf(m_root, "sink")) {
            const std::string name = UniqueName(entry, m_sinks);
            try {
                m_sinks[name] = MakeSink(entry);
            } catch (const spdlog::spdlog_ex& e) {
                entry.Fail(e.what());
            }
        }
    }

    void ReadPatterns() {
        for (const ConfigEntry& entry : EntriesOf(m_root, "pattern")) {
            const std::string name = UniqueName(entry, m_patterns);
            m_patterns[name] = entry.RequiredString("value");
        }
    }

    struct PoolSize {
        int64_t queue_size;
        int64_t threads;
    };

    /// Every pool is checked before the first is made (and starts its threads), so that a refused
    /// configuration costs nothing.
    void ReadThreadPools() {
        std::map<std::string, PoolSize> sizes;
        for (const ConfigEntry& entry : EntriesOf(m_root, "thread_pool")) {
            const std::string name = UniqueName(entry, sizes);
            sizes[name] = ReadPoolSize(entry);
        }
        std::optional<PoolSize> global_size;
        if (const toml::node* global = m_root.get("global_thread_pool")) {
            if (!global->is_table())
                throw LogConfigError("global_thread_pool must be a single [global_thread_pool] table");
            global_size = ReadPoolSize(ConfigEntry(*global->as_table(), "[global_thread_pool]"));
        }
        for (const auto& [name, size] : sizes) m_thread_pools[name] = MakeThreadPool(size);
        if (global_size) m_global_thread_pool = MakeThreadPool(*global_size);
    }

    /// The limits hold for all pools together: each pool is within them, and so many pools that their
    /// queues would take gigabytes, or their threads thousands, are refused as well.
    PoolSize ReadPoolSize(const ConfigEntry& entry) {
        const PoolSize size{entry.OptionalInteger("queue_size", 1, kMaxQueueSize).value_or(kDefaultQueueSize),
                            entry.OptionalInteger("num_threads", 1, kMaxThreads).value_or(kDefaultThreads)};
        m_pooled_queue_slots += size.queue_size;
        m_pooled_threads += size.threads;
        if (m_pooled_queue_slots > kMaxQueueSize)
            entry.Fail(
                fmt::format("the queues of all thread pools together exceed {} messages", kMaxQueueSize));
        if (m_pooled_threads > kMaxThreads)
            entry.Fail(fmt::format("the thread pools together have more than {} threads", kMaxThreads));
        return size;
    }

    static ThreadPoolPtr MakeThreadPool(const PoolSize& size) {
        return std::make_shared<spdlog::details::thread_pool>(static_cast<std::size_t>(size.queue_size),
                                                              static_cast<std::size_t>(size.threads));
    }

    void BuildLoggers() {
        std::map<std::string, bool> names;
        for (const ConfigEntry& entry : EntriesOf(m_root, "logger")) {
            const std::string name = UniqueName(entry, names);
            names[name] = true;
            m_loggers.push_back(BuildLogger(entry, name));
        }
    }

    PendingLogger BuildLogger(const ConfigEntry& entry, const std::string& name) {
        std::vector<spdlog::sink_ptr> sinks;
        for (const std::string& sink_name : entry.RequiredStringArray("sinks")) {
            const auto sink = m_sinks.find(sink_name);
            if (sink == m_sinks.end()) entry.Fail(fmt::format("no [[sink]] is named \"{}\"", sink_name));
            sinks.push_back(sink->second);
        }

        PendingLogger pending{MakeLogger(entry, name, sinks), entry.Label(), std::nullopt};
        if (const auto pattern_name = entry.OptionalString("pattern")) {
            const auto pattern = m_patterns.find(*pattern_name);
            if (pattern == m_patterns.end())
                entry.Fail(fmt::format("no [[pattern]] is named \"{}\"", *pattern_name));
            pending.pattern = pattern->second;
        }
        const auto& pattern = pending.pattern ? pending.pattern : m_global_pattern;
        if (pattern) pending.logger->set_pattern(*pattern, spdlog::pattern_time_type::local);
        if (const auto level = entry.OptionalLevel("level")) pending.logger->set_level(*level);
        if (const auto level = entry.OptionalLevel("flush_level")) pending.logger->flush_on(*level);
        return pending;
    }

    std::shared_ptr<spdlog::logger> MakeLogger(const ConfigEntry& entry, const std::string& name,
                                               const std::vector<spdlog::sink_ptr>& sinks) {
        const std::string type = entry.OptionalString("type").value_or("sync");
        if (type == "sync") {
            for (const char* key : {"thread_pool", "overflow_policy"}) {
                if (entry.Has(key)) entry.Fail(fmt::format("'{}' applies only to type \"async\"", key));
            }
            return std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
        }
        if (type != "async") entry.Fail(fmt::format("type is \"{}\", not \"sync\" or \"async\"", type));

        ThreadPoolPtr pool = m_global_thread_pool;
        if (const auto pool_name = entry.OptionalString("thread_pool")) {
            const auto found = m_thread_pools.find(*pool_name);
            if (found == m_thread_pools.end())
                entry.Fail(fmt::format("no [[thread_pool]] is named \"{}\"", *pool_name));
            pool = found->second;
        }
        if (!pool) entry.Fail("an async logger needs a thread_pool or a [global_thread_pool] table");

        const std::string policy = entry.OptionalString("overflow_policy").value_or("block");
        if (policy != "block" && policy != "overrun_oldest") {
            entry.Fail(fmt::format("overflow_policy is \"{}\", not \"block\" or \"overrun_oldest\"", policy));
        }
        return std::make_shared<spdlog::async_logger>(name, sinks.begin(), sinks.end(), pool,
                                                      policy == "block"
                                                          ? spdlog::async_overflow_policy::block
                                                          : spdlog::async_overflow_policy::overrun_oldest);
    }

    void Register() {
        std::vector<std::string> registered;
        for (const PendingLogger& pending : m_loggers) {
            try {
                spdlog::register_logger(pending.logger);
            } catch (const spdlog::spdlog_ex&) {
                for (const auto& name : registered) spdlog::drop(name);
                throw LogConfigError(pending.label + ": a logger of this name is already registered");
            }
            registered.push_back(pending.logger->name());
        }
        if (m_global_pattern) {
            // Also the format of loggers created later; it replaces the loggers' own patterns, so those are
            // set again.
            spdlog::set_pattern(*m_global_pattern, spdlog::pattern_time_type::local);
            for (const PendingLogger& pending : m_loggers) {
                if (pending.pattern)
                    pending.logger->set_pattern(*pending.pattern, spdlog::pattern_time_type::local);
            }
        }
        std::vector<ThreadPoolPtr> pools;
        for (auto& [name, pool] : m_thread_pools) pools.push_back(pool);
        if (m_global_thread_pool) pools.push_back(m_global_thread_pool);
        RetainThreadPools(std::move(pools));
    }

    /// The entry's required name, refused when an earlier entry of its kind has it.
    template <class Map>
    static std::string UniqueName(const ConfigEntry& entry, const Map& earlier) {
        std::string name = entry.RequiredString("name");
        if (earlier.count(name) != 0) entry.Fail("an earlier entry has the same name");
        return name;
    }

    const toml::table& m_root;
    std::optional<std::string> m_global_pattern;
    std::map<std::string, spdlog::sink_ptr> m_sinks;
    std::map<std::string, std::string> m_patterns;
    std::map<std::string, ThreadPoolPtr> m_thread_pools;
    ThreadPoolPtr m_global_thread_pool;
    int64_t m_pooled_queue_slots = 0;
    int64_t m_pooled_threads = 0;
    std::vector<PendingLogger> m_loggers;
};

}  // namespace quarn::logging::detail
