/*
 * Chains two ZVConnectivityTest fetches into one check. Each test owns a small adapter that
 * forwards its single onResult to the runner, as onLowResult or onHighResult, and the outcome
 * leaves through the shared listener.
 */
#pragma once

#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "ZVConnectivityTest.h"

class ZVNetCore;

// Hears the outcome of one reachability check.
class ZVConnectivityTestRunnerListener {
public:
    virtual ~ZVConnectivityTestRunnerListener() {}
    virtual void onResult(bool ok) = 0;
    virtual void onFailure() = 0;
};

// The reachability check: fetches a low URL and, when the server answered at
// all, a high URL, and reports whether the second one answered. Core net thread.
class ZVConnectivityTestRunner : private boost::noncopyable {
public:
    ZVConnectivityTestRunner(ZVNetCore* core, const std::string& lowUrl, const std::string& highUrl,
                             const boost::shared_ptr<ZVConnectivityTestRunnerListener>& listener);
    ~ZVConnectivityTestRunner();

    void run();

    const std::string& getLowUrl() const { return m_lowUrl; }
    const std::string& getHighUrl() const { return m_highUrl; }

    // An error reply still arrives as true: the test's handler calls onResponded for invalid
    // responses and redirect errors too.
    void onLowResult(bool responded);
    void onHighResult(bool responded);

private:
    std::string m_lowUrl;
    std::string m_highUrl;
    // Must not be released directly inside onLowResult, since that call comes from the test
    // itself, which has to outlive it.
    boost::shared_ptr<ZVConnectivityTest> m_lowTest;
    boost::shared_ptr<ZVConnectivityTest> m_highTest;
    bool m_lowSucceeded;
    boost::shared_ptr<ZVConnectivityTestRunnerListener> m_listener;
};

class ZVConnectivityTestRunnerLowListener : public ZVConnectivityTestListener {
public:
    explicit ZVConnectivityTestRunnerLowListener(ZVConnectivityTestRunner& r) : m_runner(r) {}
    void onResult(bool responded) override { m_runner.onLowResult(responded); }

private:
    // Does not keep the runner alive, so the runner must outlive the test that owns this adapter.
    ZVConnectivityTestRunner& m_runner;
};

// A type of its own because onResult does not say which URL it concerns.
class ZVConnectivityTestRunnerHighListener : public ZVConnectivityTestListener {
public:
    explicit ZVConnectivityTestRunnerHighListener(ZVConnectivityTestRunner& r) : m_runner(r) {}
    void onResult(bool responded) override { m_runner.onHighResult(responded); }

private:
    ZVConnectivityTestRunner& m_runner;
};
