#include "agent/channels/DynamicLibrary.h"

#include <dlfcn.h>

#include "core/System.h"

namespace quendel::agent {

bool DynamicLibrary::Load(const std::string& fileName) {
    Unload();
    const std::string path = LibraryDir() + fileName;
    // Never unmapped: code of the library may stay registered with shared libraries of the
    // process (db-lib's handlers) after it is unloaded.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) {
        const char* text = dlerror();
        error_ = text != nullptr ? text : path;
        return false;
    }
    return true;
}

void DynamicLibrary::Unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

void* DynamicLibrary::Symbol(const char* name) const {
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

}  // namespace quendel::agent
