/*
 * Reads typed values out of the tables of a parsed TOML document and refuses what does not fit.
 * EntriesOf turns an array of tables into labelled entries, whose readers check presence, type and
 * range; ParseByteSize builds on those readers for sizes with a unit. An absent optional field
 * comes back as an empty optional, while a present but unsuitable one throws LogConfigError, so a
 * mistake in the file is not mistaken for a missing field.
 */
#pragma once

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <toml++/toml.h>

namespace quarn::logging::detail {

/// A "log.conf" that cannot be applied; the text names the offending entry and the reason.
class LogConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// One table of "log.conf" with typed access to its fields. Every failure names the entry the way a user
/// finds it in the file: `[[sink]] #2 "file_out" (line 12)`.
class ConfigEntry {
  public:
    // The name is added only when it is a string; a name of another type is left out of the label
    // rather than refused here. The line is added only when the parser recorded one, as line
    // numbers start at 1.
    ConfigEntry(const toml::table& table, std::string label) : m_table(table), m_label(std::move(label)) {
        if (const auto* name = m_table.get_as<std::string>("name"))
            m_label += fmt::format(" \"{}\"", name->get());
        if (m_table.source().begin.line > 0)
            m_label += fmt::format(" (line {})", m_table.source().begin.line);
    }

    const std::string& Label() const { return m_label; }

    // Being noreturn, it lets the readers below use a pointer or optional right after their check
    // without a further branch.
    [[noreturn]] void Fail(const std::string& reason) const { throw LogConfigError(m_label + ": " + reason); }

    const toml::node* Find(const char* key) const { return m_table.get(key); }
    bool Has(const char* key) const { return Find(key) != nullptr; }

    std::string RequiredString(const char* key) const {
        if (!Has(key)) Fail(fmt::format("required field '{}' is missing", key));
        // The field is known to exist, so the optional is filled: a wrong type throws inside
        // OptionalString.
        return *OptionalString(key);
    }

    std::optional<std::string> OptionalString(const char* key) const {
        return Typed<std::string>(key, "a string");
    }

    std::optional<bool> OptionalBool(const char* key) const { return Typed<bool>(key, "a boolean"); }

    /// An integer field within [min, max].
    std::optional<int64_t> OptionalInteger(const char* key, int64_t min, int64_t max) const {
        // Both bounds are allowed values. An absent field skips the range check and stays empty.
        const auto value = Typed<int64_t>(key, "an integer");
        if (value && (*value < min || *value > max)) {
            Fail(fmt::format("field '{}' is {}, outside {} to {}", key, *value, min, max));
        }
        return value;
    }

    int64_t RequiredInteger(const char* key, int64_t min, int64_t max) const {
        if (!Has(key)) Fail(fmt::format("required field '{}' is missing", key));
        return *OptionalInteger(key, min, max);
    }

    // An empty array gives an empty vector, and a single element of another type refuses the whole
    // field.
    std::vector<std::string> RequiredStringArray(const char* key) const {
        const toml::node* node = m_table.get(key);
        if (node == nullptr) Fail(fmt::format("required field '{}' is missing", key));
        const toml::array* array = node->as_array();
        if (array == nullptr) Fail(fmt::format("field '{}' must be an array of strings", key));
        std::vector<std::string> values;
        for (const toml::node& element : *array) {
            const auto* text = element.as_string();
            if (text == nullptr) Fail(fmt::format("field '{}' must be an array of strings", key));
            values.push_back(text->get());
        }
        return values;
    }

    /// A level name as spdlog writes it ("trace" to "off", also "warning" and "error").
    std::optional<spdlog::level::level_enum> OptionalLevel(const char* key) const {
        const auto name = OptionalString(key);
        if (!name) return std::nullopt;
        // spdlog's own look-up turns unknown names into "off", which would silence a logger by a typo.
        const auto level = spdlog::level::from_str(*name);
        // An "off" result is accepted only if the file says exactly "off". The look-up is
        // case-sensitive, so "Info" comes back as "off" and is refused here.
        if (level == spdlog::level::off && *name != "off") {
            Fail(fmt::format(
                "field '{}' has the unknown level \"{}\" (trace, debug, info, warn, err, critical, off)", key,
                *name));
        }
        return level;
    }

  private:
    // The one place where field types are checked. Nothing is converted: 3.0 is refused as an
    // integer and "true" in quotes as a boolean.
    template <class T>
    std::optional<T> Typed(const char* key, const char* what) const {
        const toml::node* node = m_table.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is<T>()) Fail(fmt::format("field '{}' must be {}", key, what));
        return node->as<T>()->get();
    }

    // Held by reference, so the parsed document must outlive its entries.
    const toml::table& m_table;
    std::string m_label;
};

/// The tables of an array of tables such as `[[sink]]`; none when the key is absent.
inline std::vector<ConfigEntry> EntriesOf(const toml::table& root, const char* key) {
    std::vector<ConfigEntry> entries;
    const toml::node* node = root.get(key);
    if (node == nullptr) return entries;
    const toml::array* array = node->as_array();
    // A table written with single brackets is not an array and is refused too.
    if (array == nullptr || !array->is_array_of_tables()) {
        throw LogConfigError(fmt::format("'{}' must be written as [[{}]] tables", key, key));
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
        // Numbered from 1 in file order, so the second sink is labelled #2.
        entries.emplace_back(*array->get(i)->as_table(), fmt::format("[[{}]] #{}", key, i + 1));
    }
    return entries;
}

/// A size such as "10M", "512KB", "1G", "2T" or "4096" (or a plain integer): powers of 1024.
inline std::size_t ParseByteSize(const ConfigEntry& entry, const char* key) {
    const toml::node* node = entry.Find(key);
    // An unquoted integer counts bytes and has no unit; zero and negative numbers fail the range
    // check.
    if (node != nullptr && node->is_integer()) {
        return static_cast<std::size_t>(entry.RequiredInteger(key, 1, INT64_MAX));
    }
    const std::string text = entry.RequiredString(key);
    // Splits the text at the first character that is not a digit: "10M" gives two digits and the
    // suffix "M", while "1.5G" gives the suffix ".5G", which matches no unit below.
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    std::string suffix = text.substr(digits);
    // The cast matters because toupper is undefined for negative char values, which non-ASCII text
    // can produce.
    for (auto& ch : suffix) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Stays -1 for an unknown suffix, which the check below refuses.
    int shift = -1;
    if (suffix.empty() || suffix == "B") shift = 0;
    if (suffix == "K" || suffix == "KB") shift = 10;
    if (suffix == "M" || suffix == "MB") shift = 20;
    if (suffix == "G" || suffix == "GB") shift = 30;
    if (suffix == "T" || suffix == "TB") shift = 40;
    // At most nine digits keeps the count within what stoull can return, so it cannot throw for
    // range.
    if (digits == 0 || digits > 9 || shift < 0) {
        entry.Fail(fmt::format("field '{}' is \"{}\", not a size such as \"10M\" or \"512KB\"", key, text));
    }
    const uint64_t count = std::stoull(text.substr(0, digits));
    if (count == 0) entry.Fail(fmt::format("field '{}' must not be zero", key));
    // Comparing with the shifted-down maximum finds an overflow before it happens. With a 64-bit
    // size_t and "T" the limit is 16777215, so "16777216T" is refused.
    if (count > (std::numeric_limits<std::size_t>::max() >> shift))
        entry.Fail(fmt::format("field '{}' is \"{}\", more than this system can address", key, text));
    // "10M" becomes 10 << 20, that is 10485760 bytes.
    return static_cast<std::size_t>(count << shift);
}

}  // namespace quarn::logging::detail
