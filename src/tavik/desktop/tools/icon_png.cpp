// Build tool: writes the program's icon as the PNG files of an icon theme.
//
//   tavik_icon_png <folder> <name> <size>...
//
// Each size becomes <folder>/<size>x<size>/apps/<name>.png, drawn by the same code as the
// window's and the tray's icon.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "tavik/desktop/icon.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <folder> <name> <size>...\n", argv[0]);
        return 2;
    }
    const fs::path folder = argv[1];
    const std::string name = argv[2];
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size <= 0 || size > 1024) {
            std::fprintf(stderr, "not an icon size: %s\n", argv[i]);
            return 2;
        }
        const auto rgba = tavik::desktop::icon_rgba(size);
        const std::string edge = std::to_string(size);
        const fs::path dir = folder / (edge + "x" + edge) / "apps";
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
            return 1;
        }
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                                     nullptr, nullptr);
        GError* error = nullptr;
        const fs::path file = dir / (name + ".png");
        const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
        g_object_unref(pixbuf);
        if (!saved) {
            std::fprintf(stderr, "cannot write %s: %s\n", file.c_str(), error ? error->message : "unknown error");
            if (error) g_error_free(error);
            return 1;
        }
    }
    return 0;
}
