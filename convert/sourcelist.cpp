#include "convert/sourcelist.h"

#include "core/filedescriptor.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

Result<QList<QByteArray>> listSources(int folderFd)
{
    return listNames(folderFd, [](const char *name) {
        const size_t length = std::strlen(name);
        return length >= 4 && qstrnicmp(name + length - 4, ".mpc", 4) == 0;
    });
}

QByteArray wavNameFor(const QByteArray &name)
{
    return name.first(name.size() - 3) + "wav";
}

QByteArrayView stemOf(const QByteArray &name)
{
    return QByteArrayView(name).first(name.size() - 3);
}

QSet<QByteArrayView> sharedStems(const QList<QByteArray> &names)
{
    // Found by sorting indices rather than by a set of every name, so that a large folder
    // costs four bytes a file for a moment instead of a hash node a file for the whole run;
    // the set holds only the (rare) shared stems.
    std::vector<quint32> order(size_t(names.size()));
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](quint32 a, quint32 b) { return stemOf(names[a]) < stemOf(names[b]); });
    QSet<QByteArrayView> shared;
    for (size_t i = 1; i < order.size(); ++i) {
        const QByteArrayView stem = stemOf(names[order[i]]);
        if (stem == stemOf(names[order[i - 1]]))
            shared.insert(stem);
    }
    return shared;
}
