#pragma once
// The face of a running job: where its window lines go and who hears that it has finished. The
// window and the headless runner are the two faces; tests add their own.
#include <cstdint>
#include <string>

#include "agent/run/Progress.h"

namespace quendel::agent {

class JobView {
public:
    virtual ~JobView() = default;
    // Shows one line. Called on the job thread; returns once the line is shown.
    virtual void ShowLine(const std::string& line) = 0;
    // How far the running transfer is (bytes done, the expected size or 0, seconds since it
    // began), at most every few seconds; never part of the run log. Called on the progress
    // watch's thread. The default shows the progress line.
    virtual void ShowProgress(uint64_t done, uint64_t expected, double seconds) {
        ShowLine(ProgressLine(done, expected, seconds));
    }
    // The job-finished message: posted to the face, not waited for.
    virtual void PostJobFinished() = 0;
    // Asks the user for the password of the encrypted backup set at setPath. Called on the job
    // thread; false when the question was cancelled or cannot be asked. *note, when set, says how
    // the answer was had (written to the run log).
    virtual bool AskPassword(const std::string& setPath, std::string* password, std::string* note) {
        (void)setPath;
        (void)password;
        *note = "No password can be asked here: answered as Cancel.";
        return false;
    }
};

}  // namespace quendel::agent
