/*
 * Collects column names and their finished SQL values in two parallel vectors, where entry i of
 * one belongs to entry i of the other. Build joins them into one insert or update text.
 */
#include "jobstore/SqlMaker.h"

#include "jobstore/SqlText.h"

namespace quendel {

void TSqlMaker::AddText(const std::string& name, const std::string& text) {
    names_.push_back(name);
    // Quoted at add time, so values_ holds complete literals.
    values_.push_back(SqlQuote(text));
}

void TSqlMaker::AddInteger(const std::string& name, int64_t value) {
    names_.push_back(name);
    values_.push_back(std::to_string(value));
}

void TSqlMaker::AddDateTime(const std::string& name, TDateTime value) {
    names_.push_back(name);
    values_.push_back(SqlDateTime(value));
}

// For example, pairs (a,1) and (b,'x') give "update t  set a=1,b='x'" or "insert into t (a,b)
// values (1,'x')". With no pairs, update yields no set clause.
std::string TSqlMaker::Build() const {
    if (update_) {
        std::string pairs;
        for (size_t i = 0; i < names_.size(); ++i) {
            pairs += i == 0 ? " set " : ",";
            pairs += names_[i] + "=" + values_[i];
        }
        return "update " + table_ + " " + pairs;
    }
    std::string names, values;
    for (size_t i = 0; i < names_.size(); ++i) {
        if (i > 0) {
            names += ",";
            values += ",";
        }
        names += names_[i];
        values += values_[i];
    }
    return "insert into " + table_ + " (" + names + ") values (" + values + ")";
}

void TSqlMaker::Clear() {
    names_.clear();
    values_.clear();
    update_ = false;
}

}  // namespace quendel
