// Shared pieces of the service-configuration code: the argument message and
// an owner for json-c references. Internal.
#ifndef QUOR_SERVICECFG_INTERNAL_HPP
#define QUOR_SERVICECFG_INTERNAL_HPP

#include <memory>

#include "qlibc/log.h"
#include "quor/servicecfg.h"

// The message of a failed argument check, with the condition as text.
#define SERVICECFG_BAD_ARG(cond) QLOG_ERR("Invaild Argument (%s)=[%d]\n", cond, 0)

namespace quor::servicecfg {

struct JsonPut {
    void operator()(json_object *p) const { json_object_put(p); }
};
// Holds one reference to a json-c object.
using json_ref = std::unique_ptr<json_object, JsonPut>;

// Room for a layer path.
constexpr int kPathSize = 4095;

// The largest layer file that is read; a larger one is refused as a file
// that does not parse.
constexpr long long kMaxLayerBytes = 4LL * 1024 * 1024;

// The JSON value of a regular file of at most kMaxLayerBytes, a new
// reference; NULL when the file cannot be read, is too large (logged) or
// does not parse.
json_object *JsonFromFile(const char *szPath);

} // namespace quor::servicecfg

#endif
