#pragma once
// "txn.json": the journal written as one compact UTF-8 JSON object (keys in the order of the
// record's fields, no white space, no final line feed) and read back strictly.
//
// Reading refuses, as Corrupt: text that is not exactly one JSON object (white space around it
// is allowed; a byte-order mark is not), a top-level key given twice, a missing or additional
// key at any level, a value of the wrong type, and every text that breaks its own rule (volume
// serials of 16 and file ids of 32 lowercase hex digits, relative paths, mark texts). The member
// "format" is looked at first: a whole number other than 1 is Unsupported whatever else the text
// holds. Inside nested objects a key given twice counts with its later value. The nested
// records' array form and the enumerations' object form are not accepted.

#include <string>
#include <string_view>

#include "common/result.h"
#include "txn/model/journal.h"

namespace txn::model {

// The file text, or the consistency rule's error (nothing is produced then). A text field that
// is not well-formed UTF-8 makes the journal Corrupt, as the reader would refuse its file.
common::Result<std::string, JournalError> write_journal(const Journal& journal);

// The journal in the bytes of a txn.json, validated.
common::Result<Journal, JournalError> read_journal(std::string_view bytes);

}  // namespace txn::model
