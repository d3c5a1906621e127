/*
 * Turns a user's text, either an EPSG code or OGC WKT, into the WKT 1, kind and EPSG number of a
 * coordinate system, using PROJ. ParseLasCoordinateSystem sets up a private PROJ context, Create
 * builds the object from either form, and the result is copied out before both are released.
 * Whatever cannot be used ends in Refuse, which throws std::invalid_argument.
 */
#include "LasCoordinateSystem.h"

#include <proj.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace tovan::lidar {
namespace {

// The context must outlive objects made in it, so declare a Context before its Objects; locals are
// destroyed in reverse order.
struct ContextDeleter {
    void operator()(PJ_CONTEXT* ctx) const { proj_context_destroy(ctx); }
};
struct ObjectDeleter {
    void operator()(PJ* pj) const { proj_destroy(pj); }
};
using Context = std::unique_ptr<PJ_CONTEXT, ContextDeleter>;
using Object = std::unique_ptr<PJ, ObjectDeleter>;

[[noreturn]] void Refuse(const std::string& why) { throw std::invalid_argument("coordinate system: " + why); }

/// The digits after "EPSG:" (in any case), or empty when `text` is not of that form.
std::string EpsgDigits(const std::string& text) {
    // Six characters are the prefix and one digit. A bare "EPSG:" therefore returns empty and is
    // refused later by Create for having no bracket.
    if (text.size() < 6) return {};
    for (std::size_t i = 0; i < 5; ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != "EPSG:"[i]) return {};
    }
    const std::string digits = text.substr(5);
    if (digits.size() > 9) Refuse("the EPSG code " + digits + " is not one");
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) Refuse("\"" + text + "\" is not EPSG:NNNN");
    }
    return digits;
}

// Types not listed, such as compound systems (horizontal plus vertical), become Other.
LasCrsKind KindOf(PJ_TYPE type) {
    switch (type) {
        case PJ_TYPE_PROJECTED_CRS:
            return LasCrsKind::Projected;
        case PJ_TYPE_GEOGRAPHIC_2D_CRS:
        case PJ_TYPE_GEOGRAPHIC_3D_CRS:
            return LasCrsKind::Geographic;
        case PJ_TYPE_GEOCENTRIC_CRS:
            return LasCrsKind::Geocentric;
        default:
            return LasCrsKind::Other;
    }
}

Object Create(PJ_CONTEXT* ctx, const std::string& text) {
    const std::string digits = EpsgDigits(text);
    if (!digits.empty()) {
        // The category limits the lookup to coordinate systems, so a code that belongs to, say, an
        // ellipsoid is not found.
        Object crs(proj_create_from_database(ctx, "EPSG", digits.c_str(), PJ_CATEGORY_CRS, 0, nullptr));
        if (!crs) Refuse("EPSG:" + digits + " is no coordinate system of the EPSG database");
        return crs;
    }
    // Keeps other forms PROJ knows, such as "+proj=" strings, from going further.
    if (text.find('[') == std::string::npos) Refuse("give EPSG:NNNN or the system's OGC WKT");
    PROJ_STRING_LIST warnings = nullptr;
    PROJ_STRING_LIST errors = nullptr;
    Object crs(proj_create_from_wkt(ctx, text.c_str(), nullptr, &warnings, &errors));
    // Copied before the lists are destroyed, as the message is needed after that.
    std::string first_error = errors && errors[0] ? errors[0] : "";
    proj_string_list_destroy(warnings);
    proj_string_list_destroy(errors);
    if (!crs) Refuse("the WKT does not parse" + (first_error.empty() ? std::string() : ": " + first_error));
    return crs;
}

}  // namespace

LasCoordinateSystem ParseLasCoordinateSystem(const std::string& text) {
    Context ctx(proj_context_create());
    if (!ctx) Refuse("PROJ could not be started");
    // Outside text must not make PROJ reach the network or files other than its database.
    proj_context_set_enable_network(ctx.get(), 0);
    proj_log_level(ctx.get(), PJ_LOG_NONE);
    const Object crs = Create(ctx.get(), text);
    // WKT can parse and still describe something else, such as a lone ellipsoid. The quoted text
    // is cut to 60 characters to keep the message short.
    if (!proj_is_crs(crs.get()))
        Refuse("\"" + text.substr(0, 60) + "\" is not a coordinate reference system");
    LasCoordinateSystem out;
    // The returned text belongs to the PROJ object, hence the copy into out.wkt while crs is
    // alive.
    const char* wkt = proj_as_wkt(ctx.get(), crs.get(), PJ_WKT1_GDAL, nullptr);
    if (!wkt) Refuse("PROJ cannot write this system as WKT 1, the form LAS readers take");
    out.wkt = wkt;
    out.kind = KindOf(proj_get_type(crs.get()));
    const char* authority = proj_get_id_auth_name(crs.get(), 0);
    const char* code = proj_get_id_code(crs.get(), 0);
    // Either pointer is null when the system carries no identifier, as WKT may not; epsg then
    // keeps its initial value.
    if (authority && code && std::string(authority) == "EPSG") out.epsg = std::atoi(code);
    return out;
}

}  // namespace tovan::lidar
