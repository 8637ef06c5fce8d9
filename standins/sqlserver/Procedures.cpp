// The system procedures drivers call for parameters and prepared statements: sp_executesql,
// sp_prepare, sp_execute, sp_prepexec and sp_unprepare, reached by RPC requests and by EXEC in
// batch text alike.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "standins/sqlserver/Session.h"
#include "standins/sqlserver/TsqlText.h"
#include "standins/sqlserver/TsqlWords.h"

namespace quendel::standin {

// Strips at most one leading qualifier, tried in list order and matched only at the start, then
// one pair of enclosing brackets. For example, "master.dbo.[SP_EXECUTESQL]" is lowered, loses
// "master.dbo." and becomes "sp_executesql". A two-character "[]" keeps its brackets.
std::string ProcedureBaseName(const std::string& name) {
    std::string n = tsql::Lower(name);
    for (const char* prefix : {"master.dbo.", "master..", "master.sys.", "sys.", "dbo."})
        if (n.rfind(prefix, 0) == 0) {
            n = n.substr(strlen(prefix));
            break;
        }
    if (n.size() > 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
    return n;
}

void Session::CallProcedure(const std::string& procedure, std::vector<ProcArgument>& args, ResultSink& sink) {
    const std::string proc = ProcedureBaseName(procedure);
    // text(i) yields the raw bytes of argument i, or an empty string when i is past the end. So
    // sp_executesql with no declaration argument passes an empty declaration list to run.
    auto text = [&](size_t i) { return i < args.size() ? args[i].value.bytes : std::string(); };
    // Declares the parameters, takes their values from args[first...], runs the statement and
    // hands output values back to the arguments they came from.
    auto run = [&](const std::string& statement, const std::string& declarations, size_t first) {
        std::vector<tsql::Declaration> decls;
        if (!tsql::ParseDeclarations(declarations, &decls))
            return sink.Error(102, msg::IncorrectSyntax(declarations));
        std::vector<SqlVariable> vars;
        for (const auto& d : decls) {
            SqlVariable v;
            v.name = d.name;
            v.output = d.output;
            vars.push_back(v);
        }
        // bound maps each argument index to the variable it filled, or -1, and is used to copy
        // outputs back. given marks which declared variables received a value, and is used for the
        // 8178 check.
        std::vector<int> bound(args.size(), -1);
        std::vector<bool> given(vars.size(), false);
        for (size_t i = first; i < args.size(); ++i) {
            size_t k = i - first;
            int target = -1;
            // Unnamed arguments bind by position counted from first: with first = 2, args[3] has k
            // = 1 and fills the second declaration. Named arguments are looked up by name. An
            // argument matching neither fails with 8145 before anything runs. Two arguments for
            // one variable leave the later value.
            if (args[i].name.empty()) {
                if (k < vars.size()) target = static_cast<int>(k);
            } else if (SqlVariable* v = tsql::FindVariable(vars, args[i].name)) {
                target = static_cast<int>(v - vars.data());
            }
            if (target < 0)
                return sink.Error(8145, (args[i].name.empty() ? "Parameter " + std::to_string(k + 1) : args[i].name) +
                                            " is not a parameter for procedure " + proc + ".");
            SqlVariable& v = vars[static_cast<size_t>(target)];
            std::string name = v.name;
            bool output = v.output;
            // Copying the argument's value also overwrites name and output, so the declaration's
            // name and OUTPUT flag are saved before the copy and restored after it. Clearing
            // assigned means only an assignment made by the statement counts as a result.
            v = args[i].value;
            v.name = name;
            v.output = output;
            v.assigned = false;
            given[static_cast<size_t>(target)] = true;
            bound[i] = target;
        }
        // Every declared parameter must have received a value. The error text quotes the
        // declarations and at most the first 100 characters of the statement.
        for (size_t k = 0; k < vars.size(); ++k)
            if (!given[k])
                return sink.Error(8178, "The parameterized query '(" + declarations + ")" + statement.substr(0, 100) +
                                            "' expects the parameter '" + vars[k].name + "', which was not supplied.");
        Execute(statement, vars, sink);
        // Only arguments marked OUTPUT by the caller and bound to a variable that the statement
        // assigned are overwritten. Each keeps its own name and OUTPUT flag.
        for (size_t i = first; i < args.size(); ++i)
            if (bound[i] >= 0 && args[i].value.output) {
                const SqlVariable& v = vars[static_cast<size_t>(bound[i])];
                if (!v.assigned) continue;
                bool output = args[i].value.output;
                std::string name = args[i].value.name;
                args[i].value = v;
                args[i].value.output = output;
                args[i].value.name = name;
            }
    };
    // A handle argument counts only when it holds an integer. Its value is narrowed to 32 bits.
    auto handleOf = [&](size_t i, int32_t* h) {
        if (i >= args.size() || args[i].value.kind != SqlVariable::Integer) return false;
        *h = static_cast<int32_t>(args[i].value.integer);
        return true;
    };
    if (proc == "sp_executesql") {
        if (args.empty() || args[0].value.kind != SqlVariable::Text)
            return sink.Error(214, "Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'.");
        // With only the statement given, values start at index 1, which is past the end, so
        // nothing binds. Otherwise args[1] holds the declarations and values start at index 2.
        return run(text(0), text(1), args.size() > 1 ? 2 : 1);
    }
    if (proc == "sp_prepare" || proc == "sp_prepexec") {
        if (args.size() < 3 || args[2].value.kind != SqlVariable::Text)
            return sink.Error(214, "Procedure expects parameter '@stmt' of type 'ntext/nchar/nvarchar'.");
        // The declarations are parsed here only to reject bad syntax before a handle is spent. run
        // parses them again each time the statement executes.
        std::vector<tsql::Declaration> decls;
        if (!tsql::ParseDeclarations(text(1), &decls)) return sink.Error(102, msg::IncorrectSyntax(text(1)));
        // Handles come from a per-session counter and are written into args[0] as an assigned
        // integer, so the caller's handle argument receives the new number. For sp_prepexec,
        // values start at index 3, after handle, declarations and statement.
        int32_t handle = nextHandle_++;
        prepared_[handle] = {text(2), text(1)};
        args[0].value.kind = SqlVariable::Integer;
        args[0].value.integer = handle;
        args[0].value.assigned = true;
        if (proc == "sp_prepexec") run(text(2), text(1), 3);
        return;
    }
    if (proc == "sp_execute") {
        int32_t h = 0;
        auto found = handleOf(0, &h) ? prepared_.find(h) : prepared_.end();
        if (found == prepared_.end())
            return sink.Error(8179, "Could not find prepared statement with handle " + std::to_string(h) + ".");
        Prepared p = found->second;  // the statement may unprepare itself
        // For sp_execute, parameter values follow the handle and start at index 1.
        return run(p.statement, p.declarations, 1);
    }
    if (proc == "sp_unprepare") {
        int32_t h = 0;
        // A non-integer handle and an unknown handle give the same 8179 error. For a non-integer
        // handle the message names handle 0.
        if (!handleOf(0, &h) || prepared_.erase(h) == 0)
            sink.Error(8179, "Could not find prepared statement with handle " + std::to_string(h) + ".");
        return;
    }
    // Any other procedure fails with 2812, quoting the name as given rather than its base name.
    sink.Error(2812, "Could not find stored procedure '" + procedure + "'.");
}

}  // namespace quendel::standin
