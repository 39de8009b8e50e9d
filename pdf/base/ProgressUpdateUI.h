// What a long task reports its progress to and asks whether the user stopped it.
#pragma once

class ProgressUpdateUI {
public:
    virtual void UpdateProgress(int current, int total) = 0;
    virtual bool WasCanceled() = 0;
    virtual ~ProgressUpdateUI() = default;
};
