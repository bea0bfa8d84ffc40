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

// The largest layer file that is read. A larger one is an error of the
// operation that meets it: it is neither taken for a file that does not
// parse (a default file moved aside, a runtime file read as empty and then
// overwritten) nor read into memory.
constexpr long long kMaxLayerBytes = 4LL * 1024 * 1024;

// What reading a layer file gave.
enum class json_read {
    parsed,    // the file's JSON value
    unusable,  // no regular file that can be opened, or no JSON
    too_large, // larger than kMaxLayerBytes: logged with the file and its size,
               // QLIBC_ERR_OUT_OF_RANGE in the error state
};

// Reads a layer file's JSON value into obj (left empty unless parsed).
json_read JsonFromFile(const char *szPath, json_ref &obj);

// QUORServiceCfgValidate; *pblTooLarge tells a file too large to be read,
// which says nothing about its content.
int Validate(const char *szPath, bool *pblTooLarge);

// QUORServiceCfgRootObjectGetByType; *pblTooLarge tells a NULL that comes
// from a layer file too large to be read.
json_object *LayerObject(const char *szServ, SERVICECFG_CONFIG_TYPE type, bool *pblTooLarge);

} // namespace quor::servicecfg

#endif
