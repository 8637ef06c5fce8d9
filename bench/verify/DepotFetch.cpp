// depot_fetch HOST PORT USER PASSWORD_FILE REMOTE_PATH: writes one stored file of Depot to
// standard output through libdepotlink.so (from this program's directory), as a restore fetches
// a set. Exit status 1 when the file does not come whole.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "depot/client/DepotLink.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: depot_fetch HOST PORT USER PASSWORD_FILE REMOTE_PATH\n");
        return 2;
    }
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    void* library = ::dlopen((dir + "libdepotlink.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "depot_fetch: %s\n", ::dlerror());
        return 1;
    }
    auto begin = reinterpret_cast<remote_begin_session_fn>(::dlsym(library, "remote_begin_session"));
    auto end = reinterpret_cast<remote_end_session_fn>(::dlsym(library, "remote_end_session"));
    auto download = reinterpret_cast<download_file_fn>(::dlsym(library, "download_file"));
    auto next = reinterpret_cast<get_download_data_fn>(::dlsym(library, "get_download_data"));
    std::string password;
    std::ifstream in(argv[4]);
    std::getline(in, password);
    DepotSession session = begin(argv[1], std::atoi(argv[2]), argv[3], password.c_str());
    if (session == nullptr || !download(session, argv[5])) {
        std::fprintf(stderr, "depot_fetch: cannot fetch %s\n", argv[5]);
        return 1;
    }
    int status = 0;
    for (;;) {
        const void* data = nullptr;
        int count = 0;
        if (!next(session, &data, &count)) {
            status = 1;
            break;
        }
        if (count <= 0) break;
        if (std::fwrite(data, 1, static_cast<size_t>(count), stdout) != static_cast<size_t>(count)) {
            status = 1;
            break;
        }
    }
    end(session);
    ::dlclose(library);
    return status;
}
