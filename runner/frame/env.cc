/*
 * Decides whether a request's "env" may join the program's environment, and turns it into name and
 * value pairs. check_env stops at the first broken rule and returns its text. request_env applies
 * none of the name and size rules, so a caller that relies on them must run check_env first. Both
 * take a missing "env" as no variables.
 */
#include "frame/env.h"

#include "frame/frame.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace ostrel::kernel::run_frame {
namespace {

using json = nlohmann::json;

// ASCII ranges keep the answer independent of the locale. The empty test must come before name[0].
// "_A1" passes, "1A" does not.
bool env_name(std::string_view name) {
    auto const first = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    auto const rest = [&](char c) { return first(c) || (c >= '0' && c <= '9'); };
    return !name.empty() && name.size() <= max_env_name_bytes && first(name[0]) &&
           std::all_of(name.begin() + 1, name.end(), rest);
}

// What the sandbox sets itself (the fixed variables, the tool channel's,
// and PWD, which bubblewrap sets last over any other) and what would change
// how the program is loaded.
bool refused(std::string_view name) {
    constexpr std::array<std::string_view, 5> own = {"PATH", "HOME", "LANG", "PYTHONPATH", "PWD"};
    // The five names are compared whole, the two prefixes by their start: "PATHS" is allowed,
    // "LD_X" is not.
    return std::find(own.begin(), own.end(), name) != own.end() || name.starts_with("OSTREL_") ||
           name.starts_with("LD_");
}

}  // namespace

std::string check_env(json const& request) {
    auto const env = request.find("env");
    if (env == request.end())
        return "";
    if (!env->is_object())
        return "env: an object from name to string";
    if (env->size() > max_env_vars)
        return "env: at most " + std::to_string(max_env_vars) + " variables";
    std::size_t total = 0;
    for (auto const& [name, value] : env->items()) {
        // A name that breaks the rule may hold any character: shown as a
        // JSON string.
        if (!env_name(name))
            return "env: " + json(name).dump() + ": a name of [A-Za-z_][A-Za-z0-9_]*, at most " +
                   std::to_string(max_env_name_bytes) + " bytes";
        // Runs after env_name, so the name is plain ASCII and can go into the message unquoted.
        if (refused(name))
            return "env: " + name + ": set by the runner or the loader, refused";
        if (!value.is_string())
            return "env: " + name + ": a string";
        auto const& text = value.get_ref<std::string const&>();
        // An environment entry is a C string, which a NUL would end early.
        if (text.find('\0') != std::string::npos)
            return "env: " + name + ": holds a NUL byte";
        if (text.size() > max_env_value_bytes)
            return "env: " + name + ": at most " + std::to_string(max_env_value_bytes) + " bytes";
        // At most 32 * (64 + 4096) = 133120, so the sum cannot overflow and one test after the
        // loop is enough. Four values of 4096 bytes already fill the 16384, so their names push
        // them over.
        total += name.size() + text.size();
    }
    if (total > max_env_bytes)
        return "env: at most " + std::to_string(max_env_bytes) + " bytes in all";
    return "";
}

std::vector<std::pair<std::string, std::string>> request_env(json const& request) {
    std::vector<std::pair<std::string, std::string>> out;
    auto const env = request.find("env");
    if (env == request.end() || !env->is_object())
        return out;
    // Entries that are not strings are skipped without a word; check_env is what reports them.
    for (auto const& [name, value] : env->items())
        if (value.is_string())
            out.emplace_back(name, value.get<std::string>());
    return out;
}

}  // namespace ostrel::kernel::run_frame
