/* Questions about the appliance's services, answered from their
 * configurations. */
#ifndef QUOR_SERVICE_H
#define QUOR_SERVICE_H

#include "qlibc/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the name of every service with a valid default file. 0 / -1. */
int QUORServiceEnum(QLIBCSZLIST **ppList);
/* 1 when the service is started or paused, else 0. */
int QUORServiceIsEnabled(const char *szService);
/* 1 when the service belongs to a package (is_package is "yes"), else 0. */
int QUORServiceIsPackage(const char *szService);

#ifdef __cplusplus
}
#endif

#endif
