#pragma once
// ByteSink: the interface every destination of a backup set's bytes sits behind (a local file, a
// file on the storage server, an object in S3, the set writer's own stages, a test's fake).
//
// Contract of a ByteSink, for implementers and callers alike:
//   - Append(data, count) takes the next bytes of the set, in order. A failed Append leaves the
//     sink failed: every later Append and Finish answer a failure too.
//   - Finish() makes the set durable under its final name and reports the outcome of doing so
//     (a failed flush, fsync, rename or a missing end signal from a server are failures). Only
//     after Finish() answered ok does anything appear under the final name.
//   - Abort() drops what was written: nothing is left under the final name and an earlier copy
//     of the same name (where the destination allows replacing one) stays untouched. It may be
//     called at any time, more than once, and after a failed Finish().
//   - RewriteHead(data, count) replaces the first count bytes appended (count no more than were
//     appended) before Finish: the set writer completes the set header with what is known only
//     at the end. A sink that cannot do it refuses (the default), and a refusal leaves the sink
//     failed like a failed Append.
//   - Destroying a sink that was neither finished nor aborted aborts it.
// A sink is used by one thread at a time; it owns whatever it opened.
#include <cstddef>
#include <cstdint>

#include "core/Status.h"

namespace quendel {

class ByteSink {
public:
    virtual ~ByteSink() = default;

    virtual Status Append(const uint8_t* data, size_t count) = 0;
    virtual Status Finish() = 0;
    virtual void Abort() = 0;
    virtual Status RewriteHead(const uint8_t* /*data*/, size_t /*count*/) {
        return Status::Error("this destination cannot complete a set's header");
    }

    // Bytes taken by Append so far.
    uint64_t BytesAppended() const { return appended_; }

protected:
    uint64_t appended_ = 0;
};

}  // namespace quendel
