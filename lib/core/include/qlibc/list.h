/* A list of strings kept in one growable heap block. */
#ifndef QLIBC_LIST_H
#define QLIBC_LIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QLIBC_SZLIST_MIN_SIZE 512

/* Sort modes. */
#define QLIBC_SZLIST_UNSORTED 0
#define QLIBC_SZLIST_SORTED 1           /* byte order (strcmp) */
#define QLIBC_SZLIST_SORTED_NOCASE 0x10 /* case-insensitive collation order */

/* Item pointers grow upward after the header, string bytes downward from the
 * end of the block; the last byte of the block is a NUL shared by all
 * placeholder items. */
typedef struct {
    int32_t cbTotal;  /* size of the whole block */
    int32_t nItem;    /* number of items */
    int32_t cbFree;   /* bytes between rgszItem[nItem] and pszStrTop */
    int32_t sortMode; /* one of the sort modes; others behave as unsorted */
    char *pszStrTop;  /* lowest byte used by strings */
    char *pszEmpty;   /* last byte of the block (always NUL) */
    char *rgszItem[];
} QLIBCSZLIST;

QLIBCSZLIST *QLIBCSzListAlloc(int cbSize);
void QLIBCSzListFree(QLIBCSZLIST *pList);
void QLIBCSzListReset(QLIBCSZLIST *pList);
char *QLIBCSzListGet(const QLIBCSZLIST *pList, int idx);
/* Inserting may move the list: the caller's pointer is updated. */
int QLIBCSzListInsert(QLIBCSZLIST **ppList, int idx, const char *sz);
int QLIBCSzListAppend(QLIBCSZLIST **ppList, const char *sz);
int QLIBCSzListPrepend(QLIBCSZLIST **ppList, const char *sz);
/* The removed item's pointer stays valid until the list is reset or grown. */
char *QLIBCSzListRemove(QLIBCSZLIST *pList, int idx);
char *QLIBCSzListRemoveFirst(QLIBCSZLIST *pList);
char *QLIBCSzListRemoveLast(QLIBCSZLIST *pList);
int QLIBCSzListFind(const QLIBCSZLIST *pList, const char *sz);
/* Joins the items with the separator; returns the text's length or -1. */
int QLIBCSzListDump2Str(const QLIBCSZLIST *pList, const char *szSep, char *szBuf, int cbBuf);
/* Searches items idxFirst..idxLast (inclusive); the index of an equal item, or
 * the one's complement of the insertion point. */
int QLIBCSzListBSearch(const QLIBCSZLIST *pList, int idxLast, int idxFirst, const char *sz,
                       int blCaseInsensitive);
/* A list of twice the size with the same items; frees the old block. */
QLIBCSZLIST *QLIBCSzListExpand(QLIBCSZLIST *pList);

#ifdef __cplusplus
}
#endif

#endif
