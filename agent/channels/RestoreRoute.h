#pragma once
// A restore's route to SQL Server: how each backup set of a restore run gets into the server.
// The named pipe through the pump library (editions 0-2, RestorePipeRoute.cpp), the virtual
// device (3, RestoreDeviceRoute.cpp) or a file in the staging directory (4,
// RestoreStagedRoute.cpp). The restore engine (RestoreEngine.cpp) runs every route the same way:
// Load, (the storage session), Connect, Restore for each set, Disconnect, then the run's closing
// line, and drops the route last.
#include <memory>
#include <string>

#include "agent/channels/SqlSession.h"
#include "jobstore/FileSets.h"

namespace quendel::agent {

class RunContext;
class SetFeed;

class RestoreRoute {
public:
    virtual ~RestoreRoute() = default;

    // What the route needs before anything else (the pump library); false stops the run, with
    // the reason written.
    virtual bool Load() { return true; }
    // The route's own connection to SQL Server, after the storage session; false: no set goes in.
    virtual bool Connect() { return true; }
    // Whether the designed pause lies between two sets.
    virtual bool PauseBetweenSets() const = 0;
    // Whether SQL Server let go of what the last set came through (its statement answered, so
    // its device or file is closed): the pause between two sets ends then, and lasts its
    // designed length only while this answers false.
    virtual bool SetReleased() const { return false; }
    // Restores one set, read through set (not opened yet); true once SQL Server restored it.
    // Every failure is written to the run log.
    virtual bool Restore(const FILESET_STEP& step, SetFeed& set) = 0;
    // Ends the route's connection, before the run's closing line.
    virtual void Disconnect() {}
};

std::unique_ptr<RestoreRoute> MakePipeRestoreRoute(RunContext& run, const std::string& dbconn);
std::unique_ptr<RestoreRoute> MakeDeviceRestoreRoute(RunContext& run, const std::string& dbconn);
std::unique_ptr<RestoreRoute> MakeStagedRestoreRoute(RunContext& run, const std::string& dbconn);

// The routes with a connection of the agent's own (the virtual device and the staging file).
class OwnConnectionRoute : public RestoreRoute {
public:
    OwnConnectionRoute(RunContext& run, std::string dbconn);
    bool Connect() override;
    bool PauseBetweenSets() const override { return true; }
    bool SetReleased() const override { return sql_.StatementAnswered(); }
    // Closes the connection with the designed lines; the pause for SQL Server to let go of the
    // device only while a statement has not answered.
    void Disconnect() override;

protected:
    RunContext& thread_;
    std::string dbconn_;
    SqlSession sql_;
};

// How long a restore statement is given to answer once its data went in.
constexpr int kStatementResultMs = 120000;

// text in lower case (ASCII letters).
std::string LowerAscii(std::string text);
// Replaces every occurrence of what (any letter case) by with.
std::string ReplaceNoCase(const std::string& text, const std::string& what,
                          const std::string& with);
// The pipe a restore statement of the set reads from ("\\.\pipe\<name>").
std::string RestorePipePath(const FILESET_STEP& step);

}  // namespace quendel::agent
