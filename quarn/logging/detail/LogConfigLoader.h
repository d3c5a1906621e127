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

/// Applies a parsed "log.conf" in three steps: every entry is read and checked, then every file that a
/// sink will open is checked, and only then are thread pools, sinks and loggers made and the loggers
/// registered. A configuration that fails a check creates, truncates and registers nothing; a failed
/// registration takes back the loggers registered before it. It takes effect whole or not at all.
class LogConfigLoader {
  public:
    explicit LogConfigLoader(const toml::table& root) : m_root(root) {}

    /// Throws LogConfigError naming the offending entry; nothing stays registered then.
    void Apply() {
        Build();
        Register();
    }

    /// Everything Apply does before the first registration: reads and checks the whole configuration and
    /// every file it names, then makes its thread pools, sinks and loggers. What it makes lives as long as
    /// the loader.
    void Build() {
        ReadGlobalPattern();
        ReadSinks();
        ReadPatterns();
        ReadThreadPools();
        ReadLoggers();
        CheckFiles();
        MakeLoggers();
    }

  private:
    using ThreadPoolPtr = std::shared_ptr<spdlog::details::thread_pool>;
    // Each queued message holds a few hundred bytes, allocated up front by the pool.
    static constexpr int64_t kMaxQueueSize = int64_t{1} << 20;
    static constexpr int64_t kMaxThreads = 1000;  // spdlog's own limit
    static constexpr int64_t kDefaultQueueSize = 8192;
    static constexpr int64_t kDefaultThreads = 1;

    struct ThreadPoolPlan {
        std::size_t queue_size;
        std::size_t threads;
    };

    /// A `[[logger]]` entry with every name it refers to resolved.
    struct LoggerPlan {
        std::string name;
        std::string label;
        std::vector<std::string> sinks;
        std::optional<std::string> pattern;  ///< the logger's own pattern text, if it names one
        std::optional<spdlog::level::level_enum> level;
        std::optional<spdlog::level::level_enum> flush_level;
        bool async = false;
        std::optional<std::string> pool;  ///< an asynchronous logger's named pool; else the global one
        spdlog::async_overflow_policy policy = spdlog::async_overflow_policy::block;
    };

    struct MadeLogger {
        std::shared_ptr<spdlog::logger> logger;
        const LoggerPlan* plan;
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
            m_sinks.emplace(name, std::make_pair(PlanSink(entry), entry.Label()));
        }
    }

    void ReadPatterns() {
        for (const ConfigEntry& entry : EntriesOf(m_root, "pattern")) {
            const std::string name = UniqueName(entry, m_patterns);
            m_patterns[name] = entry.RequiredString("value");
        }
    }

    /// Every pool is checked before the first is made (and starts its threads), so that a refused
    /// configuration costs nothing.
    void ReadThreadPools() {
        for (const ConfigEntry& entry : EntriesOf(m_root, "thread_pool")) {
            const std::string name = UniqueName(entry, m_thread_pools);
            m_thread_pools[name] = ReadPoolSize(entry);
        }
        const toml::node* global = m_root.get("global_thread_pool");
        if (global == nullptr) return;
        if (!global->is_table())
            throw LogConfigError("global_thread_pool must be a single [global_thread_pool] table");
        m_global_thread_pool = ReadPoolSize(ConfigEntry(*global->as_table(), "[global_thread_pool]"));
    }

    /// The limits hold for all pools together: each pool is within them, and so many pools that their
    /// queues would take gigabytes, or their threads thousands, are refused as well.
    ThreadPoolPlan ReadPoolSize(const ConfigEntry& entry) {
        const auto queue_size =
            entry.OptionalInteger("queue_size", 1, kMaxQueueSize).value_or(kDefaultQueueSize);
        const auto threads = entry.OptionalInteger("num_threads", 1, kMaxThreads).value_or(kDefaultThreads);
        m_pooled_queue_slots += queue_size;
        m_pooled_threads += threads;
        if (m_pooled_queue_slots > kMaxQueueSize)
            entry.Fail(
                fmt::format("the queues of all thread pools together exceed {} messages", kMaxQueueSize));
        if (m_pooled_threads > kMaxThreads)
            entry.Fail(fmt::format("the thread pools together have more than {} threads", kMaxThreads));
        return {static_cast<std::size_t>(queue_size), static_cast<std::size_t>(threads)};
    }

    void ReadLoggers() {
        std::map<std::string, bool> names;
        for (const ConfigEntry& entry : EntriesOf(m_root, "logger")) {
            const std::string name = UniqueName(entry, names);
            names[name] = true;
            m_loggers.push_back(ReadLogger(entry, name));
        }
    }

    LoggerPlan ReadLogger(const ConfigEntry& entry, const std::string& name) {
        LoggerPlan plan;
        plan.name = name;
        plan.label = entry.Label();
        plan.sinks = entry.RequiredStringArray("sinks");
        for (const std::string& sink_name : plan.sinks) {
            if (m_sinks.count(sink_name) == 0)
                entry.Fail(fmt::format("no [[sink]] is named \"{}\"", sink_name));
        }
        if (const auto pattern_name = entry.OptionalString("pattern")) {
            const auto pattern = m_patterns.find(*pattern_name);
            if (pattern == m_patterns.end())
                entry.Fail(fmt::format("no [[pattern]] is named \"{}\"", *pattern_name));
            plan.pattern = pattern->second;
        }
        plan.level = entry.OptionalLevel("level");
        plan.flush_level = entry.OptionalLevel("flush_level");
        ReadLoggerType(entry, plan);
        // Checked here as well as at registration, so that a clash is found before any file is opened.
        if (spdlog::get(name) != nullptr) entry.Fail("a logger of this name is already registered");
        return plan;
    }

    void ReadLoggerType(const ConfigEntry& entry, LoggerPlan& plan) const {
        const std::string type = entry.OptionalString("type").value_or("sync");
        if (type == "sync") {
            for (const char* key : {"thread_pool", "overflow_policy"}) {
                if (entry.Has(key)) entry.Fail(fmt::format("'{}' applies only to type \"async\"", key));
            }
            return;
        }
        if (type != "async") entry.Fail(fmt::format("type is \"{}\", not \"sync\" or \"async\"", type));

        plan.async = true;
        if (const auto pool_name = entry.OptionalString("thread_pool")) {
            if (m_thread_pools.count(*pool_name) == 0)
                entry.Fail(fmt::format("no [[thread_pool]] is named \"{}\"", *pool_name));
            plan.pool = *pool_name;
        } else if (!m_global_thread_pool) {
            entry.Fail("an async logger needs a thread_pool or a [global_thread_pool] table");
        }

        const std::string policy = entry.OptionalString("overflow_policy").value_or("block");
        if (policy != "block" && policy != "overrun_oldest") {
            entry.Fail(fmt::format("overflow_policy is \"{}\", not \"block\" or \"overrun_oldest\"", policy));
        }
        plan.policy = policy == "block" ? spdlog::async_overflow_policy::block
                                        : spdlog::async_overflow_policy::overrun_oldest;
    }

    /// Every file a sink will open, checked before the first one is opened.
    void CheckFiles() const {
        for (const auto& [name, sink] : m_sinks) {
            const auto& [plan, label] = sink;
            if (plan.file.empty()) continue;
            if (const auto reason = FileCannotBeOpened(plan.file))
                throw LogConfigError(fmt::format("{}: cannot open {}: {}", label, plan.file, *reason));
        }
    }

    /// The pools, sinks and loggers, made only now: pools start threads and file sinks open files.
    void MakeLoggers() {
        auto make_pool = [](const ThreadPoolPlan& pool) {
            return std::make_shared<spdlog::details::thread_pool>(pool.queue_size, pool.threads);
        };
        std::map<std::string, ThreadPoolPtr> pools;
        for (const auto& [name, pool] : m_thread_pools) pools[name] = make_pool(pool);
        const ThreadPoolPtr global_pool = m_global_thread_pool ? make_pool(*m_global_thread_pool) : nullptr;
        std::map<std::string, spdlog::sink_ptr> sinks;
        for (const auto& [name, sink] : m_sinks) sinks[name] = sink.first.make();

        for (const LoggerPlan& plan : m_loggers) {
            std::vector<spdlog::sink_ptr> logger_sinks;
            for (const std::string& sink_name : plan.sinks) logger_sinks.push_back(sinks.at(sink_name));
            std::shared_ptr<spdlog::logger> logger;
            if (plan.async) {
                const ThreadPoolPtr& pool = plan.pool ? pools.at(*plan.pool) : global_pool;
                logger = std::make_shared<spdlog::async_logger>(plan.name, logger_sinks.begin(),
                                                                logger_sinks.end(), pool, plan.policy);
            } else {
                logger =
                    std::make_shared<spdlog::logger>(plan.name, logger_sinks.begin(), logger_sinks.end());
            }
            const auto& pattern = plan.pattern ? plan.pattern : m_global_pattern;
            if (pattern) logger->set_pattern(*pattern, spdlog::pattern_time_type::local);
            if (plan.level) logger->set_level(*plan.level);
            if (plan.flush_level) logger->flush_on(*plan.flush_level);
            m_made.push_back({logger, &plan});
        }

        for (auto& [name, pool] : pools) m_made_pools.push_back(pool);
        if (global_pool) m_made_pools.push_back(global_pool);
    }

    void Register() {
        std::vector<std::string> registered;
        for (const MadeLogger& m : m_made) {
            try {
                spdlog::register_logger(m.logger);
            } catch (const spdlog::spdlog_ex&) {
                for (const auto& name : registered) spdlog::drop(name);
                throw LogConfigError(m.plan->label + ": a logger of this name is already registered");
            }
            registered.push_back(m.logger->name());
        }
        if (m_global_pattern) {
            // Also the format of loggers created later; it replaces the loggers' own patterns, so those are
            // set again.
            spdlog::set_pattern(*m_global_pattern, spdlog::pattern_time_type::local);
            for (const MadeLogger& m : m_made) {
                if (m.plan->pattern)
                    m.logger->set_pattern(*m.plan->pattern, spdlog::pattern_time_type::local);
            }
        }
        RetainThreadPools(std::move(m_made_pools));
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
    std::map<std::string, std::pair<SinkPlan, std::string>> m_sinks;  ///< each plan with its entry's label
    std::map<std::string, std::string> m_patterns;
    std::map<std::string, ThreadPoolPlan> m_thread_pools;
    std::optional<ThreadPoolPlan> m_global_thread_pool;
    int64_t m_pooled_queue_slots = 0;
    int64_t m_pooled_threads = 0;
    std::vector<LoggerPlan> m_loggers;
    std::vector<MadeLogger> m_made;  ///< the loggers Build made, each with its plan
    std::vector<ThreadPoolPtr> m_made_pools;
};

}  // namespace quarn::logging::detail
