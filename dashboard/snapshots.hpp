#pragma once

namespace zelto::dashboard {

// Publishes the instance list, the unit list and the fundings table (layout, then content), in that
// order, under one registry view: what a browser that has just become ready is sent.
void publish_snapshots();

}  // namespace zelto::dashboard
