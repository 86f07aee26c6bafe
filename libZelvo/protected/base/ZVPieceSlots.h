#pragma once

#include <cassert>
#include <cstddef>
#include <deque>

// One slot per piece, indexed by piece number, that holds only the pieces
// from its first slot on: a live stream's pieces below its low index are
// dropped from the front (dropBelow), so the slots of a stream that runs for
// hours cover its expiry window and not every piece it ever had. A package
// transfer never drops any and uses it as an array. size() is the end index
// (one past the last slot), as a vector's would be.
template <typename T>
class ZVPieceSlots {
public:
    typedef typename std::deque<T>::iterator iterator;
    typedef typename std::deque<T>::const_iterator const_iterator;

    std::size_t size() const { return m_first + m_slots.size(); }
    std::size_t first() const { return m_first; }
    // The slots held: from first() up to size().
    std::size_t held() const { return m_slots.size(); }
    bool holds(std::size_t i) const { return i >= m_first && i < size(); }

    // Grows the end to n; never shrinks it.
    void resize(std::size_t n, const T& value = T())
    {
        if (n > size())
            m_slots.resize(n - m_first, value);
    }

    // Slot i, which must lie below size(). A slot below the first one comes
    // back (with every slot between): a dropped piece that is written again
    // has a slot again.
    T& operator[](std::size_t i)
    {
        assert(i < size());
        while (i < m_first) {
            m_slots.push_front(T());
            --m_first;
        }
        return m_slots[i - m_first];
    }
    const T& operator[](std::size_t i) const
    {
        assert(holds(i));
        return m_slots[i - m_first];
    }
    // Slot i's value, or T() for a slot not held.
    T value(std::size_t i) const { return holds(i) ? m_slots[i - m_first] : T(); }

    // Drops the slots below i; the end stays where it was (or moves to i).
    void dropBelow(std::size_t i)
    {
        while (m_first < i && !m_slots.empty()) {
            m_slots.pop_front();
            ++m_first;
        }
        if (m_slots.empty() && m_first < i)
            m_first = i;
    }

    iterator begin() { return m_slots.begin(); }
    iterator end() { return m_slots.end(); }
    const_iterator begin() const { return m_slots.begin(); }
    const_iterator end() const { return m_slots.end(); }

private:
    std::deque<T> m_slots;
    std::size_t m_first = 0;
};
