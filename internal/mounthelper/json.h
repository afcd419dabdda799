// The JSON forms of the storage helper records, for code that reads or writes
// them inside larger documents (the helper's server, API request bodies).
// Keys are written in the records' field order; members marked in
// mounthelper.h as left out when empty are omitted when empty. Reading
// ignores unknown keys, treats absent and null members as empty, and throws
// nlohmann's type_error for a member of the wrong kind (DecodeJson turns
// that into an Error).
#pragma once

#include "internal/mounthelper/mounthelper.h"
#include "internal/platform/json.h"

namespace lw::mounthelper {

void to_json(platform::Json& j, const SMBSpec& v);
void from_json(const platform::Json& j, SMBSpec& v);
void to_json(platform::Json& j, const NFSSpec& v);
void from_json(const platform::Json& j, NFSSpec& v);
void to_json(platform::Json& j, const ISCSISpec& v);
void from_json(const platform::Json& j, ISCSISpec& v);
void to_json(platform::Json& j, const UpdateSpec& v);
void from_json(const platform::Json& j, UpdateSpec& v);
void to_json(platform::Json& j, const Request& v);
void from_json(const platform::Json& j, Request& v);
void to_json(platform::Json& j, const MountStatus& v);
void from_json(const platform::Json& j, MountStatus& v);
void to_json(platform::Json& j, const Response& v);
void from_json(const platform::Json& j, Response& v);

}  // namespace lw::mounthelper
