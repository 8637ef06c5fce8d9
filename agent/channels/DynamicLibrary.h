#pragma once
// A run-time library opened by full path from the library directory, its entry points found by
// name, closed again when the holder goes.
#include <string>

namespace quendel::agent {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary() { Unload(); }
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Opens LibraryDir() + fileName; false (and Error()) when it cannot be loaded.
    bool Load(const std::string& fileName);
    void Unload();
    bool Loaded() const { return handle_ != nullptr; }
    // The entry point of that name, or nullptr.
    template <typename F>
    F Resolve(const char* name) const {
        return reinterpret_cast<F>(Symbol(name));
    }
    const std::string& Error() const { return error_; }

private:
    void* Symbol(const char* name) const;
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace quendel::agent
