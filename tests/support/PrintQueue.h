// A private print server with file queues: each queue prints into a file of the test's folder
// through the test printer's PPD (A4 and Letter with 18-point margins, input slots "Tray 1" and
// "Tray 2", duplex, colour, 150 dpi) and a filter of the server's own that passes PDF through
// unchanged. The jobs the server kept are read back over IPP.
#pragma once

#include "tests/support/PrivateCupsd.h"

#include <chrono>
#include <cstdlib>
#include <cups/cups.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

class PrintQueue {
public:
    PrintQueue() : m_cupsd(ServerBin(m_bin))
    {
        chmod(m_out.Path().c_str(), 0755);
        // CUPS keeps the server it first reached; this object's queries go to its own.
        cupsSetServer(nullptr);
    }

    struct Job {
        int id = 0;
        int state = 0; // IPP_JSTATE_*
        std::map<std::string, std::string> attributes;
    };

    bool Ready() const { return m_cupsd.Ready(); }
    const PrivateCupsd& Server() const { return m_cupsd; }
    // A queue printing into Output(name).
    bool AddFileQueue(const std::string& name)
    {
        const char* src = std::getenv("ZELVANE_SOURCE_DIR");
        const std::string ppd =
            std::string(src != nullptr ? src : ".") + "/tests/data/print/file-printer.ppd";
        // The PPD names the pass-through filter.
        std::string text = ReadFile(ppd);
        const std::string any = "application/pdf 0 -";
        const size_t at = text.find(any);
        if (at == std::string::npos) return false;
        text.replace(at, any.size(), "application/pdf 0 passthrough");
        const std::string own = m_bin.Path() + "/" + name + ".ppd";
        WriteFile(own, text);
        return m_cupsd.AddQueue(name, "file://" + Output(name), own);
    }
    std::string Output(const std::string& name) const { return m_out.Path() + "/" + name + ".pdf"; }

    // The queue's jobs, oldest first, once none of them is pending or processing (at most 60 s:
    // on a loaded machine the server's filters and back end can take several seconds a job).
    std::vector<Job> Jobs(const std::string& queue)
    {
        std::vector<Job> jobs;
        for (int i = 0; i < 1200; ++i) {
            jobs = Query(queue);
            bool settled = true;
            for (const Job& j : jobs)
                settled = settled && j.state >= IPP_JSTATE_STOPPED;
            if (settled) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return jobs;
    }
    // The completed jobs of the queue.
    std::vector<Job> CompletedJobs(const std::string& queue)
    {
        std::vector<Job> done;
        for (Job& j : Jobs(queue))
            if (j.state == IPP_JSTATE_COMPLETED) done.push_back(std::move(j));
        return done;
    }

private:
    // The server's program folder: its helpers and backends, and the filter "passthrough"
    // (which copies the document). The server runs filters from folders nobody else may change,
    // as another user: the tree is readable by all.
    static std::string ServerBin(const TempDir& bin)
    {
        const std::string d = bin.Path();
        chmod(d.c_str(), 0755);
        for (const char* sub : {"daemon", "backend", "notifier"})
            symlink((std::string("/usr/lib/cups/") + sub).c_str(), (d + "/" + sub).c_str());
        mkdir((d + "/filter").c_str(), 0755);
        WriteFile(d + "/filter/passthrough", "#!/bin/sh\nexec cat \"${6:--}\"\n");
        chmod((d + "/filter/passthrough").c_str(), 0755);
        return d;
    }

    std::vector<Job> Query(const std::string& queue)
    {
        std::vector<Job> jobs;
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
        const std::string uri = "ipp://localhost/printers/" + queue;
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "all");
        ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
        if (response == nullptr) return jobs;
        Job current;
        auto flush = [&] {
            if (current.id != 0) jobs.push_back(current);
            current = Job();
        };
        for (ipp_attribute_t* a = ippFirstAttribute(response); a != nullptr;
             a = ippNextAttribute(response)) {
            const char* name = ippGetName(a);
            if (name == nullptr) {
                flush();
                continue;
            }
            if (ippGetGroupTag(a) != IPP_TAG_JOB) continue;
            char value[1024];
            ippAttributeString(a, value, sizeof value);
            current.attributes[name] = value;
            if (std::string(name) == "job-id") current.id = ippGetInteger(a, 0);
            if (std::string(name) == "job-state") current.state = ippGetInteger(a, 0);
        }
        flush();
        ippDelete(response);
        // A finished job may have been put away by the server with only its id and state at
        // hand in the list; asked for on its own, the job is read back whole.
        for (Job& j : jobs) {
            if (j.attributes.count("job-name") != 0) continue;
            ipp_t* one = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
            const std::string jobUri = "ipp://localhost/jobs/" + std::to_string(j.id);
            ippAddString(one, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri.c_str());
            ippAddString(one, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                         "all");
            ipp_t* answer = cupsDoRequest(CUPS_HTTP_DEFAULT, one, "/");
            if (answer == nullptr) continue;
            for (ipp_attribute_t* a = ippFirstAttribute(answer); a != nullptr;
                 a = ippNextAttribute(answer)) {
                const char* name = ippGetName(a);
                if (name == nullptr || ippGetGroupTag(a) != IPP_TAG_JOB) continue;
                char value[1024];
                ippAttributeString(a, value, sizeof value);
                j.attributes[name] = value;
            }
            ippDelete(answer);
        }
        std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
        return jobs;
    }

    TempDir m_bin;
    PrivateCupsd m_cupsd;
    TempDir m_out;
};
