#pragma once
// Fixture apps for the tests of app runs and routing: each app's directory under the private
// HOME, with its `venv` a link to one virtual environment that the whole test program shares
// (made once from /usr/bin/python3, without pip, and removed at exit).

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tavik/registry/registry.hpp"

namespace tavik::test_support {

// Under /tmp itself: the tests point TMPDIR into their private HOME, which goes with each test.
struct SharedVenvDir {
    std::filesystem::path path;
    SharedVenvDir() {
        std::string tmpl = "/tmp/tavik-test-venv-XXXXXX";
        path = ::mkdtemp(tmpl.data());
    }
    ~SharedVenvDir() { std::filesystem::remove_all(path); }
};

inline const std::filesystem::path& shared_test_venv() {
    static SharedVenvDir dir;
    static const std::filesystem::path venv = [] {
        std::filesystem::path v = dir.path / "venv";
        const std::string cmd = "/usr/bin/python3 -m venv --without-pip '" + v.string() + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not make a venv: " << cmd;
        return v;
    }();
    return venv;
}

// `<home>/.tavik/pyapp/scripts/<id>/version_1/main.py` with `source`; Installed, with the
// shared venv unless `with_venv` is false.
inline registry::PyAppEntry make_fixture_app(const std::filesystem::path& home, const std::string& app_id,
                                             const std::string& source, bool with_venv = true) {
    namespace fs = std::filesystem;
    const fs::path app_dir = home / ".tavik" / "pyapp" / "scripts" / app_id;
    fs::create_directories(app_dir / "version_1");
    std::ofstream(app_dir / "version_1" / "main.py", std::ios::binary) << source;
    if (with_venv) fs::create_directory_symlink(shared_test_venv(), app_dir / "venv");
    registry::PyAppEntry e;
    e.app_id = app_id;
    e.name = app_id;
    e.current_version_id = "1";
    e.manifest.routable = true;
    e.manifest.standalone = true;
    e.script_path = app_dir / "version_1" / "main.py";
    e.env_path = app_dir / "venv";
    e.status = registry::InstallInstalled{};
    return e;
}

}  // namespace tavik::test_support
