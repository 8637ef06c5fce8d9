#pragma once
// A scripted SQL Server and pipe namespace for the pump's unit tests.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dbpump/PumpPlatform.h"

namespace quendel::dbpump::testing {

class FakePlatform : public PumpPlatform {
public:
    // Answers a statement: true for success, else false with the message in *error.
    using Script = std::function<bool(const std::string& statement, std::string* error)>;

    FakePlatform() {
        script = [](const std::string&, std::string*) { return true; };
    }

    // Settings (set before use).
    Script script;
    bool refuseConnections = false;
    bool pipesExist = true;
    int pipeOpenFailures = 0;          // the next N opens fail
    size_t pipeWriteLimit = SIZE_MAX;  // writes fail beyond this many bytes per pipe

    // What happened.
    std::vector<std::string> Statements() {
        std::lock_guard<std::mutex> lock(mutex_);
        return statements_;
    }
    std::string PipeData(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return pipeData_[name];
    }
    int connects = 0;
    int pipeOpenAttempts = 0;
    // Called when the pump cuts a session's connection (a statement it gave up on).
    std::function<void()> onInterrupt = [] {};

    std::unique_ptr<SqlSession> Connect(const std::string&, std::string* error) override {
        ++connects;
        if (refuseConnections) {
            *error = "SQL Server does not exist or access denied.";
            return nullptr;
        }
        return std::make_unique<Session>(this);
    }
    bool PipeExists(const std::string&) override { return pipesExist; }
    std::unique_ptr<PipeWriterEnd> OpenPipeForWriting(const std::string& pipeName, int64_t,
                                                      std::string* error) override {
        ++pipeOpenAttempts;
        if (pipeOpenFailures > 0) {
            --pipeOpenFailures;
            *error = "no pipe";
            return nullptr;
        }
        return std::make_unique<Pipe>(this, pipeName);
    }

private:
    class Session : public SqlSession {
    public:
        explicit Session(FakePlatform* owner) : owner_(owner) {}
        bool Execute(const std::string& statement, std::string* error) override {
            {
                std::lock_guard<std::mutex> lock(owner_->mutex_);
                owner_->statements_.push_back(statement);
            }
            return owner_->script(statement, error);
        }
        void Interrupt() override { owner_->onInterrupt(); }

    private:
        FakePlatform* owner_;
    };
    class Pipe : public PipeWriterEnd {
    public:
        Pipe(FakePlatform* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
        bool Write(const void* data, size_t size) override {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            std::string& sink = owner_->pipeData_[name_];
            if (sink.size() + size > owner_->pipeWriteLimit) return false;
            sink.append(static_cast<const char*>(data), size);
            return true;
        }

    private:
        FakePlatform* owner_;
        std::string name_;
    };

    std::mutex mutex_;
    std::vector<std::string> statements_;
    std::map<std::string, std::string> pipeData_;
};

// A gate a scripted statement can wait at until the test opens it.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    void WaitArrived() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return arrived_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    bool arrived_ = false;
};

}  // namespace quendel::dbpump::testing
