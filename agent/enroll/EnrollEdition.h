// The two deliverables that carry the enrollment agent. The agent and the request code take the
// edition when they are made and keep it; where the deliverables differ, the edition decides.
#pragma once

namespace enroll {

enum class EnrollEdition {
    Host,   // the native-messaging host
    PlugIn, // the browser plug-in, the older build
};

} // namespace enroll
