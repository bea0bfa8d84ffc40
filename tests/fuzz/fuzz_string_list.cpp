// Fuzz target: the string list driven by a sequence of operations read from
// the input, checked against a plain vector for unsorted lists and for order
// in byte-sorted ones.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "qlibc/list.h"

namespace {

using fuzz::Check;

// The list as a vector; placeholders read as the empty string.
std::vector<std::string> Contents(const QLIBCSZLIST *pList) {
    // Each item is read back by index, and a null at any index below nItem is a finding.
    std::vector<std::string> out;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *sz = QLIBCSzListGet(pList, i);
        Check(sz != nullptr);
        out.emplace_back(sz);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cbData) {
    fuzz::Input in(pData, cbData);
    // Only the unsorted mode is checked against the vector model; sorted modes place items by
    // their own order, which the model does not follow.
    const uint8_t mode = in.Byte() % 3;
    const int sortMode = mode == 0   ? QLIBC_SZLIST_UNSORTED
                         : mode == 1 ? QLIBC_SZLIST_SORTED
                                     : QLIBC_SZLIST_SORTED_NOCASE;
    // The second byte gives the starting size in steps of 8, so a zero byte asks for a size of 0;
    // a failed allocation just ends the input.
    QLIBCSZLIST *pList = QLIBCSzListAlloc(static_cast<int>(in.Byte()) * 8);
    if (pList == nullptr)
        return 0;
    pList->sortMode = sortMode;
    std::vector<std::string> model;
    const bool blModel = sortMode == QLIBC_SZLIST_UNSORTED;

    // At most 200 steps, ending early once the input runs dry, since Input would then only yield
    // zeros.
    for (int step = 0; step < 200 && in.Left() > 0; ++step) {
        const uint8_t op = in.Byte() % 12;
        switch (op) {
        case 0:
        case 1: {
            std::string s = fuzz::CText(in.Text());
            int r = op == 0 ? QLIBCSzListAppend(&pList, s.c_str())
                            : QLIBCSzListPrepend(&pList, s.c_str());
            // The model changes only when the call reports success, so a failed append or prepend
            // leaves both sides alike.
            if (blModel && r >= 0)
                model.insert(op == 0 ? model.end() : model.begin(), s);
            break;
        }
        case 2: {
            int idx = in.Byte();
            std::string s = fuzz::CText(in.Text());
            int r = QLIBCSzListInsert(&pList, idx, s.c_str());
            if (blModel && r >= 0) {
                // Inserting past the end pads the model with empty strings, matching how Contents
                // reads placeholders: idx 5 on a list of 2 gives 3 empty entries, then s.
                if (static_cast<size_t>(idx) > model.size())
                    model.resize(static_cast<size_t>(idx));
                model.insert(model.begin() + idx, s);
            }
            break;
        }
        case 3: {
            int idx = in.Byte();
            const int nBefore = pList->nItem;
            char *sz = QLIBCSzListRemove(pList, idx);
            // Removal must fail exactly when idx is at or past the count taken before the call;
            // idx comes from one byte, so it is never negative.
            Check((sz != nullptr) == (idx < nBefore));
            if (blModel && sz != nullptr)
                model.erase(model.begin() + idx);
            break;
        }
        case 4:
            if (QLIBCSzListRemoveFirst(pList) != nullptr && blModel)
                model.erase(model.begin());
            break;
        case 5:
            if (QLIBCSzListRemoveLast(pList) != nullptr && blModel)
                model.pop_back();
            break;
        case 6: {
            std::string s = fuzz::CText(in.Text());
            int r = QLIBCSzListFind(pList, s.c_str());
            if (r >= 0)
                Check(std::strcmp(QLIBCSzListGet(pList, r), s.c_str()) == 0);
            break;
        }
        case 7: {
            // The buffer size runs from 1 to 1021; a dump that succeeds must fit with its
            // terminator, so n < cb and strlen equals n.
            int cb = static_cast<int>(in.Byte()) * 4 + 1;
            std::vector<char> buf(static_cast<size_t>(cb), 'x');
            std::string sep = fuzz::CText(in.Text());
            int n = QLIBCSzListDump2Str(pList, sep.c_str(), buf.data(), cb);
            if (n >= 0)
                Check(n < cb && std::strlen(buf.data()) == static_cast<size_t>(n));
            break;
        }
        case 8: {
            std::string s = fuzz::CText(in.Text());
            // The search runs only on a non-empty list, from the last index down to 0; its result
            // is not checked, so only memory faults count here.
            if (pList->nItem > 0)
                QLIBCSzListBSearch(pList, pList->nItem - 1, 0, s.c_str(), in.Byte() & 1);
            break;
        }
        case 9: {
            // Doubling without end only measures the allocator.
            if (pList->cbTotal > (1 << 20))
                break;
            QLIBCSZLIST *pNew = QLIBCSzListExpand(pList);
            // On a null from expand, the old list stays in use.
            if (pNew != nullptr)
                pList = pNew;
            break;
        }
        case 10:
            QLIBCSzListReset(pList);
            // The model is emptied in every mode, though it is compared only for unsorted lists.
            model.clear();
            break;
        default:
            QLIBCSzListGet(pList, in.Byte());
            break;
        }
        // After every step the counts must stay non-negative; byte-sorted lists are also checked
        // for order with strcmp, while the no-case mode is only read back.
        Check(pList->nItem >= 0 && pList->cbFree >= 0);
        std::vector<std::string> now = Contents(pList);
        if (blModel)
            Check(now == model);
        else if (sortMode == QLIBC_SZLIST_SORTED)
            for (size_t i = 1; i < now.size(); ++i)
                Check(std::strcmp(now[i - 1].c_str(), now[i].c_str()) <= 0);
    }
    QLIBCSzListFree(pList);
    return 0;
}
