/*
 * Works out the program's config and state folders from the environment on each call, falling back
 * to the home folder from HOME or the password database.
 */
#include "platform/util/ProgramFolders.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

std::string ConfigDir() {
    if (const char* dir = std::getenv("QUORVANE_CONFIG_DIR"); dir && *dir) {
        return dir;
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        return std::string(xdg) + "/quorvane";
    }
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    // An empty result means there is no folder; a relative QUORVANE_CONFIG_DIR or HOME is used as
    // given.
    return home.empty() ? std::string() : home + "/.config/quorvane";
}

std::string StateDir() {
    // Unlike ConfigDir, each source here must be absolute, and root gets the fixed system folder
    // before any XDG or home lookup.
    if (const char* dir = std::getenv("QUORVANE_STATE_DIR"); dir && *dir == '/') {
        return dir;
    }
    // A private config dir (tests, portable use) keeps its journals with it.
    if (const char* config = std::getenv("QUORVANE_CONFIG_DIR"); config && *config == '/') {
        return std::string(config) + "/state";
    }
    if (::geteuid() == 0) {
        return "/var/lib/quorvane";
    }
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
        return std::string(xdg) + "/quorvane";
    }
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env == '/') {
        home = env;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return home.empty() ? std::string() : home + "/.local/state/quorvane";
}
