/*
 * Holds the facts about a package, with no link to a live transfer. The setters store what they
 * are given, except setPercentage, which can refuse a value. The image is held by shared pointer,
 * so copies of the object point at the same one.
 */
#pragma once

#include <memory>
#include <string>

// A declaration is enough here, since a shared_ptr member can hold an incomplete type.
class ZVAppImage;

// A package as a plain value: name, transfer number, a percentage that
// only ever rises, image, destination, size, state and dates.
class TorrentInfo {
public:
    // The string getters return references into the object, which end with it and show later
    // changes.
    const std::string& name() const { return m_name; }
    void setName(const std::string& v) { m_name = v; }
    unsigned context() const { return m_context; }
    void setContext(unsigned v) { m_context = v; }
    int percentage() const { return m_percentage; }
    // A lower value than the one held is ignored.
    void setPercentage(int v)
    {
        // From 0, setting 40 and then 30 leaves 40. Starting over takes a fresh object.
        if (v > m_percentage)
            m_percentage = v;
    }
    const std::shared_ptr<ZVAppImage>& image() const { return m_image; }
    void setImage(const std::shared_ptr<ZVAppImage>& v) { m_image = v; }
    const std::string& destinationPath() const { return m_destination; }
    void setDestinationPath(const std::string& v) { m_destination = v; }
    double size() const { return m_size; }
    void setSize(double v) { m_size = v; }
    // State, complete and transferEnded are independent: setting one does not update the others or
    // the percentage.
    int state() const { return m_state; }
    void setState(int v) { m_state = v; }
    bool complete() const { return m_complete; }
    void setComplete(bool v) { m_complete = v; }
    bool transferEnded() const { return m_ended; }
    void setTransferEnded(bool v) { m_ended = v; }
    double startDate() const { return m_start; }
    void setStartDate(double v) { m_start = v; }
    const std::string& errorText() const { return m_error; }
    void setErrorText(const std::string& v) { m_error = v; }
    const std::string& packagePath() const { return m_packagePath; }
    void setPackagePath(const std::string& v) { m_packagePath = v; }

private:
    std::string m_name, m_destination, m_error, m_packagePath;
    unsigned m_context = 0;
    int m_percentage = 0;
    std::shared_ptr<ZVAppImage> m_image;
    double m_size = 0, m_start = 0;
    int m_state = 0;
    bool m_complete = false, m_ended = false;
};
