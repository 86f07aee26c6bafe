#pragma once

// The shell's prepared blocking call over the facade's worker GET: the GET
// was made on the main thread and runs on its own network core.

#include <memory>
#include <string>

#include "WorkerCall.h"

class ZVCiWorkerGet;

class ZVCiAdapterWorkerCall : public WorkerCall {
public:
    explicit ZVCiAdapterWorkerCall(std::shared_ptr<ZVCiWorkerGet> get) : m_get(std::move(get)) {}
    int run(std::string& body) override;
    void cancel() override;

private:
    std::shared_ptr<ZVCiWorkerGet> m_get;
};
