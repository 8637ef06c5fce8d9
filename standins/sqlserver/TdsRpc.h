#pragma once
// Remote procedure calls of TDS (the RPC request): the calls of one request, their typed
// parameters decoded to T-SQL variables, and output parameters encoded back as RETURNVALUE.
//
// Layout (after ALL_HEADERS): per call a procedure name (US_VARCHAR) or 0xFFFF and a number,
// option flags (USHORT), then parameters: name (B_VARCHAR), status (BYTE, 0x01 by reference),
// TYPE_INFO, value. Calls are separated by 0xFF (0x80 before TDS 7.2) or 0xFE.
#include <cstdint>
#include <string>
#include <vector>

#include "standins/sqlserver/Session.h"
#include "standins/sqlserver/TdsTokens.h"

namespace quendel::standin::tds {

// The procedures a client may name by number (ProcID).
enum ProcId : uint16_t {
    kSpExecuteSql = 10,
    kSpPrepare = 11,
    kSpExecute = 12,
    kSpPrepExec = 13,
    kSpPrepExecRpc = 14,
    kSpUnprepare = 15,
};

struct RpcParameter {
    std::string name;      // as sent, with the @; empty when given by position
    bool byReference = false;  // an output parameter
    uint8_t type = 0;      // the TDS type number
    std::string typeInfo;  // TYPE_INFO as sent: a RETURNVALUE goes back in the same type
    std::string rawValue;  // the value as sent
    SqlVariable value;     // decoded
};

struct RpcCall {
    uint16_t procId = 0;   // nonzero: called by number
    std::string procName;  // otherwise by name
    std::vector<RpcParameter> parameters;
};

// Reads every call of an RPC request, the reader standing after ALL_HEADERS. False with SQL
// Server's error when a parameter cannot be taken (its type unknown, or the stream malformed).
bool ParseRpcRequest(Reader& in, uint32_t version, std::vector<RpcCall>* calls, int* errorNumber,
                     std::string* error);

// The procedure a call names, lower case without "sys." / "dbo." / "master.." prefixes; for a
// call by number the name of that number.
std::string ProcedureName(const RpcCall& call);

// Appends a RETURNVALUE token for `p` holding `value` in p's own type. False with SQL Server's
// error when the value does not convert to that type.
bool AppendReturnValue(Tokens* t, uint16_t ordinal, const RpcParameter& p, const SqlVariable& value,
                       uint32_t version, int* errorNumber, std::string* error);

}  // namespace quendel::standin::tds
