#pragma once
// TStringList<T>: a list of texts, each carrying an object of type T that the
// list owns. The list can be kept sorted by its texts (with or without regard
// to case); a sorted list finds a text by binary search.
#include "common/Exceptions.h"

#include <QString>
#include <QStringView>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace qub {

template <class T> class TStringList {
public:
    TStringList() = default;
    virtual ~TStringList() = default;
    TStringList(const TStringList&) = delete;
    TStringList& operator=(const TStringList&) = delete;
    TStringList(TStringList&&) noexcept = default;
    TStringList& operator=(TStringList&&) noexcept = default;

    // The number of entries.
    int Count() const { return int(FItems.size()); }
    // True when the list holds no entry.
    bool IsEmpty() const { return FItems.empty(); }
    // The text of an entry; raises EListError for an index out of range.
    const QString& Strings(int index) const { return item(index).text; }
    const QString& operator[](int index) const { return Strings(index); }

    // Whether texts compare with regard to case (false by default).
    bool CaseSensitive() const { return FCaseSensitive; }
    // Changing the comparison re-sorts a sorted list.
    void SetCaseSensitive(bool value) {
        if (value == FCaseSensitive)
            return;
        FCaseSensitive = value;
        if (FSorted)
            Sort();
    }
    // Whether the list keeps its entries sorted; switching it on sorts the list.
    bool Sorted() const { return FSorted; }
    void SetSorted(bool value) {
        if (value && !FSorted)
            Sort();
        FSorted = value;
    }

    // Adds an entry and answers its index: at the end of an unsorted list, at
    // its sorted place (after equal texts) in a sorted one. The list takes the object.
    int AddData(const QString& text, std::unique_ptr<T> data) {
        if (!FSorted) {
            FItems.push_back(Item{text, std::move(data)});
            return Count() - 1;
        }
        auto pos =
            std::upper_bound(FItems.begin(), FItems.end(), text,
                             [this](const QString& t, const Item& it) { return Compare(t, it.text) < 0; });
        const int index = int(pos - FItems.begin());
        FItems.insert(pos, Item{text, std::move(data)});
        return index;
    }
    // The first index whose object is data itself; -1 when none.
    int IndexOfData(const T* data) const {
        for (int i = 0; i < Count(); ++i)
            if (FItems[size_t(i)].data.get() == data)
                return i;
        return -1;
    }
    // The object of an entry (may be none); raises EListError for an index out of range.
    T* GetData(int index) const { return item(index).data.get(); }
    // Replaces the object of an entry, freeing the previous one.
    void SetData(int index, std::unique_ptr<T> value) { item(index).data = std::move(value); }
    // Takes the object of an entry out of the list (the entry keeps none).
    std::unique_ptr<T> TakeData(int index) { return std::move(item(index).data); }

    // The index of the first entry with this text (by the list's comparison); -1 when none.
    int IndexOf(const QString& text) const {
        int index = -1;
        if (FSorted)
            return Find(text, index) ? index : -1;
        for (int i = 0; i < Count(); ++i)
            if (Compare(FItems[size_t(i)].text, text) == 0)
                return i;
        return -1;
    }
    // Binary search of a sorted list: true when an entry has this text, index is
    // then the first such entry; otherwise index is where the text would go.
    bool Find(const QString& text, int& index) const {
        auto pos =
            std::lower_bound(FItems.begin(), FItems.end(), text,
                             [this](const Item& it, const QString& t) { return Compare(it.text, t) < 0; });
        index = int(pos - FItems.begin());
        return pos != FItems.end() && Compare(pos->text, text) == 0;
    }
    // Removes an entry and frees its object.
    void Delete(int index) {
        item(index);
        FItems.erase(FItems.begin() + index);
    }
    // Removes every entry and frees the objects.
    void Clear() { FItems.clear(); }
    // Makes room for this many entries in all, so that adding them moves nothing.
    void Reserve(int count) { FItems.reserve(size_t(std::max(count, 0))); }
    // Sorts the entries by text; entries with equal texts keep their order.
    void Sort() {
        std::stable_sort(FItems.begin(), FItems.end(),
                         [this](const Item& a, const Item& b) { return Compare(a.text, b.text) < 0; });
    }
    // Compares two texts as the list does.
    int Compare(const QString& a, const QString& b) const {
        return FCaseSensitive ? QString::compare(a, b, Qt::CaseSensitive) : CompareNoCase(a, b);
    }
    // QString::compare without regard to case, the ASCII stretch at the start
    // of both texts compared directly: an inventory sorts tens of thousands
    // of names, nearly all of them ASCII, and Qt folds each character through
    // its tables.
    static int CompareNoCase(QStringView a, QStringView b) {
        const qsizetype n = std::min(a.size(), b.size());
        const char16_t* pa = a.utf16();
        const char16_t* pb = b.utf16();
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t ca = pa[i], cb = pb[i];
            if ((ca | cb) >= 0x80)
                return QStringView(pa + i, a.size() - i)
                    .compare(QStringView(pb + i, b.size() - i), Qt::CaseInsensitive);
            if (ca == cb)
                continue;
            const int la = ca >= u'A' && ca <= u'Z' ? ca + 32 : ca;
            const int lb = cb >= u'A' && cb <= u'Z' ? cb + 32 : cb;
            if (la != lb)
                return la - lb;
        }
        return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    }

private:
    struct Item {
        QString text;
        std::unique_ptr<T> data;
    };
    Item& item(int index) {
        if (index < 0 || index >= Count())
            throw EListError(QStringLiteral("List index out of bounds (%1)").arg(index));
        return FItems[size_t(index)];
    }
    const Item& item(int index) const { return const_cast<TStringList*>(this)->item(index); }

    std::vector<Item> FItems;
    bool FSorted = false;
    bool FCaseSensitive = false;
};

} // namespace qub
