#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <utility>
#include <vector>

// A document of the local server's status route and of the REST answers: a
// tree of values under one root object, rendered as JSON, as JSONP (with a
// callback name) or as XML (with a root element name). One name serves both:
// the callback for JSON, the root element for XML; empty means plain JSON and
// no root element.
//
// Texts are UTF-8. Whatever bytes a caller puts in (names included), the
// rendered JSON stays one valid JSON text and the XML stays markup-safe.
// No lock: one thread builds and renders a document at a time.
class ZVJsonResponse {
public:
    class Value {
    public:
        virtual ~Value() {}
        // JSON text / XML content of this node at a nesting depth.
        virtual std::string str(unsigned depth) const = 0;
        virtual std::string xml(unsigned depth) const = 0;
        // A deep copy, owned by the caller.
        virtual Value* clone() const = 0;
        // True for strings, integers and booleans.
        virtual bool leaf() const = 0;
    };

    class StringValue : public Value {
    public:
        explicit StringValue(const std::string& text) : m_text(text) {}
        StringValue(const StringValue& other) : Value(), m_text(other.m_text) {}
        std::string str(unsigned depth) const override;
        std::string xml(unsigned depth) const override;
        Value* clone() const override { return new StringValue(*this); }
        bool leaf() const override { return true; }

    private:
        std::string m_text;
    };

    class IntNumberValue : public Value {
    public:
        explicit IntNumberValue(unsigned long long value) : m_value(value), m_signed(false) {}
        // A value that may be negative, written with its sign.
        explicit IntNumberValue(long long value)
            : m_value(static_cast<unsigned long long>(value)), m_signed(true)
        {
        }
        IntNumberValue(const IntNumberValue& other) : Value(), m_value(other.m_value), m_signed(other.m_signed) {}
        std::string str(unsigned depth) const override;
        std::string xml(unsigned depth) const override;
        Value* clone() const override { return new IntNumberValue(*this); }
        bool leaf() const override { return true; }

    private:
        unsigned long long m_value;
        bool m_signed;
    };

    class BoolValue : public Value {
    public:
        explicit BoolValue(bool value) : m_value(value) {}
        BoolValue(const BoolValue& other) : Value(), m_value(other.m_value) {}
        std::string str(unsigned depth) const override;
        std::string xml(unsigned depth) const override;
        Value* clone() const override { return new BoolValue(*this); }
        bool leaf() const override { return true; }

    private:
        bool m_value;
    };

    class ArrayValue;

    class ObjectValue : public Value {
    public:
        ObjectValue() {}
        ObjectValue(const ObjectValue& other);
        ~ObjectValue() override;
        // Appends copies of other's pairs (so assigning into an object that
        // already holds pairs keeps them; self-assignment changes nothing).
        ObjectValue& operator=(const ObjectValue& other);
        void DeepCopy(const ObjectValue& other);

        // Takes the value over.
        void addPair(const std::string& name, Value* value);
        void addString(const std::string& name, const std::string& text);
        // Throws ZVResultException when the text cannot be made UTF-8.
        void addString(const std::string& name, const std::wstring& text);
        void addInt(const std::string& name, unsigned long long value);
        void addSignedInt(const std::string& name, long long value);
        void addBool(const std::string& name, bool value);
        void addObject(const std::string& name, const ObjectValue& value);
        void addArray(const std::string& name, const ArrayValue& value);
        // The first pair's value with exactly this name, or null; still ours.
        Value* lookup(const std::string& name) const;

        std::string str(unsigned depth) const override;
        std::string xml(unsigned depth) const override;
        Value* clone() const override { return new ObjectValue(*this); }
        bool leaf() const override { return false; }

        std::vector<char> jsonVec(const std::string& callback) const;
        std::vector<char> xmlVec(const std::string& rootName) const;

    private:
        std::list<std::pair<std::string, Value*> > m_pairs;
    };

    class ArrayValue : public Value {
    public:
        // itemName: the XML element name of every item.
        explicit ArrayValue(const std::string& itemName) : m_itemName(itemName) {}
        ArrayValue(const ArrayValue& other);
        ~ArrayValue() override;
        ArrayValue& operator=(const ArrayValue& other);
        // Appends copies of other's items and takes its item name.
        void DeepCopy(const ArrayValue& other);

        void addValue(const ObjectValue& value);
        void addString(const std::string& text);
        void addString(const std::wstring& text);

        std::string str(unsigned depth) const override;
        std::string xml(unsigned depth) const override;
        Value* clone() const override { return new ArrayValue(*this); }
        bool leaf() const override { return false; }

        std::vector<char> jsonVec(const std::string& callback) const;
        std::vector<char> xmlVec(const std::string& rootName) const;

    private:
        std::vector<Value*> m_items;
        std::string m_itemName;
    };

    explicit ZVJsonResponse(const std::string& name) : m_name(name) {}

    // A JSONP callback must be a plain dotted identifier: the name comes
    // from the page's URL and is written as code into the answer. Others
    // make json() throw ZVResultException; callers answer 400 first.
    static bool isValidCallback(const std::string& name);
    // The same into memory the caller sized: at most quotedRoom(n) bytes for
    // a text of n. Returns the end of what was written.
    static size_t quotedRoom(size_t length);
    static char* writeQuoted(char* out, const std::string& text);

    std::string json() const;
    std::vector<char> jsonVec() const;
    std::string xml() const;
    std::vector<char> xmlVec() const;

    // The document's pairs go here.
    ObjectValue root;

private:
    std::string m_name;
};
