// The path commands: POSIX path text, and the well-known folders of this desktop.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/json_decode.hpp"
#include "core/json_reply.hpp"
#include "core/path_text.hpp"
#include "core/paths.hpp"
#include "shell/framework/table.hpp"

namespace mirvak::shell::detail {
namespace {

// A folder `path.resolve_directory` names.
enum class KnownFolder {
  // Each value has one accepted name in the decoder below and one path in folder_path.
  Home, Desktop, Documents, Downloads, Music, Pictures, Videos, Public, Templates,
  Temp, Config, Data, Cache, Runtime, AppConfig, AppData, AppCache, AppLog,
};

}  // namespace
}  // namespace mirvak::shell::detail

namespace mirvak::core {

// By its name; another name is refused with the list of accepted ones.
template <>
struct Decoder<shell::detail::KnownFolder> {
  static shell::detail::KnownFolder decode(const RawValue& value) {
    using F = shell::detail::KnownFolder;
    // Built once, on the first decode; names are snake_case, for example "app_config" decodes to
    // AppConfig.
    static const Variants<F> names{
        {"home", F::Home},           {"desktop", F::Desktop},       {"documents", F::Documents},
        {"downloads", F::Downloads}, {"music", F::Music},           {"pictures", F::Pictures},
        {"videos", F::Videos},       {"public", F::Public},         {"templates", F::Templates},
        {"temp", F::Temp},           {"config", F::Config},         {"data", F::Data},
        {"cache", F::Cache},         {"runtime", F::Runtime},       {"app_config", F::AppConfig},
        {"app_data", F::AppData},    {"app_cache", F::AppCache},    {"app_log", F::AppLog},
    };
    // A non-string is refused as a type error before the name lookup.
    if (!value.is_string()) invalid_type(value, "a string");
    return names.decode(value);
  }
};

}  // namespace mirvak::core

namespace mirvak::shell::detail {
namespace {

namespace fs = std::filesystem;
using core::Error;
using oj = nlohmann::ordered_json;

// Unwraps an optional folder lookup and turns an empty result into an Error that names the folder;
// the message gives a missing home folder as the cause.
fs::path known(std::optional<fs::path> folder, const char* what) {
  if (!folder) throw Error(std::string("the ") + what + " folder is unknown: there is no home folder");
  return std::move(*folder);
}

fs::path under_identifier(std::optional<fs::path> base, const char* what, const AppConfig& config) {
  // The app's folder is the base folder with the config identifier appended as one more component.
  // For example, base /home/u/.config and identifier app.example give /home/u/.config/app.example.
  return known(std::move(base), what) / config.identifier;
}

fs::path folder_path(KnownFolder folder, const AppConfig& config) {
  using F = KnownFolder;
  using core::UserDir;
  switch (folder) {
    case F::Home: return known(core::home_dir(), "home");
    case F::Desktop: return known(core::user_dir(UserDir::Desktop), "desktop");
    case F::Documents: return known(core::user_dir(UserDir::Documents), "documents");
    case F::Downloads: return known(core::user_dir(UserDir::Download), "downloads");
    case F::Music: return known(core::user_dir(UserDir::Music), "music");
    case F::Pictures: return known(core::user_dir(UserDir::Pictures), "pictures");
    case F::Videos: return known(core::user_dir(UserDir::Videos), "videos");
    case F::Public: return known(core::user_dir(UserDir::PublicShare), "public");
    case F::Templates: return known(core::user_dir(UserDir::Templates), "templates");
    // Temp and Runtime are returned as given, with no check through known().
    case F::Temp: return core::temp_dir();
    case F::Config: return known(core::config_dir(), "config");
    case F::Data: return known(core::local_data_dir(), "data");
    case F::Cache: return known(core::cache_dir(), "cache");
    case F::Runtime: return core::runtime_dir();
    case F::AppConfig: return under_identifier(core::config_dir(), "config", config);
    case F::AppData: return under_identifier(core::local_data_dir(), "data", config);
    case F::AppCache: return under_identifier(core::cache_dir(), "cache", config);
    // Where the daily log files really are.
    case F::AppLog: return known(core::daily_log_folder(), "log");
  }
  // Reached only for a value outside the enumerators, because each case returns.
  throw Error("unknown folder");
}

fs::path working_folder() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing; it is rethrown as an
  // Error with the system message as its cause.
  fs::path cwd = fs::current_path(ec);
  if (ec) throw Error::with_cause("the working folder is unknown", ec.message());
  return cwd;
}

}  // namespace

void add_path_commands(FrameworkTable& m) {
  m["path.basename"] = [](AppCore&, CallArguments& args) {
    const auto path = args.required<std::string>("path");
    // A missing ext is passed to path_basename as empty text.
    return oj(core::path_basename(path, args.optional<std::string>("ext").value_or("")));
  };
  m["path.dirname"] = [](AppCore&, CallArguments& args) {
    return oj(core::path_dirname(args.required<std::string>("path")));
  };
  m["path.extname"] = [](AppCore&, CallArguments& args) {
    const auto ext = core::path_extension(args.required<std::string>("path"));
    // An absent extension becomes JSON null.
    return core::or_null(ext);
  };
  m["path.is_absolute"] = [](AppCore&, CallArguments& args) {
    return oj(core::path_is_absolute(args.required<std::string>("path")));
  };
  m["path.normalize"] = [](AppCore&, CallArguments& args) {
    return oj(core::path_normalize(args.required<std::string>("path")));
  };
  m["path.join"] = [](AppCore&, CallArguments& args) {
    return oj(core::path_join(args.required<std::vector<std::string>>("paths")));
  };
  m["path.resolve"] = [](AppCore&, CallArguments& args) {
    auto paths = args.required<std::vector<std::string>>("paths");
    // The working folder goes first, so path.resolve is path.join with the current folder
    // prefixed. For example, paths ["a","b"] with working folder /w join /w, a and b.
    paths.insert(paths.begin(), working_folder().string());
    return oj(core::path_join(paths));
  };
  m["path.resolve_directory"] = [](AppCore& app, CallArguments& args) {
    const auto folder = args.required<KnownFolder>("directory");
    const auto path = args.optional<std::string>("path");
    const std::string base = folder_path(folder, app.config()).string();
    // Without path, the folder itself is normalized; with path, it is joined onto the folder text.
    return oj(path ? core::path_join({base, *path}) : core::path_normalize(base));
  };
}

}  // namespace mirvak::shell::detail
