// tarn_ox.common_utils.courier: the client of the remote job-event service.
//
// A TarnLogger starts one job when it is built, turns every logged step into one step record
// on a pool of worker threads (uploading the step's image files on the way), posts the queued
// records in batches and ends the job in finish. All HTTP goes through one requests session
// with the client's headers, a urllib3 retry policy and finite time-outs.
//
// Threads: the pool's workers call our function objects with the GIL held; every wait
// (HTTP, the queue's lock, futures) happens inside a Python call, which releases the GIL.
//
// The API key stays with the service's origin: a file upload to another scheme, host or
// port, and any redirect that leaves the origin, go without "x-api-key".
#include <tarn/core.hpp>

#include <string>

using namespace pybind11::literals;

namespace {

using tarn::truthy;

// The priority given to every entry that log_thread builds from a dictionary value of data_log,
// which goes out as a "NUMBER" entry; records of other kinds carry their own priority.
constexpr int NUMBER_PRIORITY = 3;
// Sizes both the worker pool in init and the HTTP adapter's pool_connections and pool_maxsize in
// create_request_session, so the connection pool is as large as the number of workers that may
// send at once.
constexpr int MAX_THREADS = 100;
// log_thread posts the queue when the step is 1 or a multiple of this value: steps 1, 10, 20 and
// 30 each trigger a batch, while steps 2 to 9 and 15 only queue their records.
constexpr int BATCH_STEP_INTERVAL = 10;

// Every request may wait this long for a connection and for each read (seconds); a time-out
// is a failed attempt for the retry policy.
constexpr double CONNECT_TIMEOUT = 10.0;
// timeout() pairs these as the (connect, read) tuple that requests accepts for its timeout
// argument, so no request can block a worker or finish indefinitely.
constexpr double READ_TIMEOUT = 60.0;

// These handles are set once while the module is imported, before any TarnLogger exists; each use
// wraps them with reinterpret_borrow, so no call takes over or releases their reference.
py::handle requests_session;  // requests.Session
py::handle http_adapter;      // requests.adapters.HTTPAdapter
py::handle retry_policy;      // urllib3.util.retry.Retry
py::handle thread_pool_type;  // concurrent.futures.ThreadPoolExecutor
py::handle wait_futures;      // concurrent.futures.wait
py::handle make_lock;         // threading.Lock
py::handle atexit_module;
py::handle json_dumps;
py::handle json_loads;
py::handle non_finite_as_null;  // dict.get over "NaN", "Infinity", "-Infinity": gives None
py::handle url_split;           // urllib.parse.urlsplit
py::handle open_file;           // builtins.open
py::handle logging_error;       // the LoggingError class

// A new (10.0, 60.0) tuple is built for every request; every post and put below passes it.
py::object timeout() { return py::make_tuple(CONNECT_TIMEOUT, READ_TIMEOUT); }

// Any status below 400 counts as a success: 200 and 201 pass, while 404, 429 and 500 fail; 429 and
// the 5xx statuses in the retry list reach here only once the retries are used up.
bool is_success(const py::object& response) {
    py::object status = response.attr("status_code");
    return status < py::int_(400);
}

// The text form of a reply in messages: "<Response [status]>" (no headers, no body).
py::str reply_text(const py::object& response) { return py::str(response); }

// Builds LoggingError(message, response) from the stored class and raises it; being noreturn lets
// init, upload_file and upload_log_batch end on this call without a return statement.
[[noreturn]] void raise_logging_error(const char* message, const py::object& response) {
    tarn::raise_instance(py::reinterpret_borrow<py::object>(logging_error)(message, response));
}

// Looks up print_log on this module at each call, where module set-up binds it to console.log, so
// every line goes out as an information-level log line.
void print_log(const py::str& line) { tarn::here("print_log")(line); }

// ---------------------------------------------------------------- origins
struct Origin {
    std::string scheme, host;
    // -1 stands for no known port, used when the URL names none and the scheme is neither http nor
    // https.
    long port = -1;
    bool valid = false;
};

Origin origin_of(py::handle url) {
    Origin o;
    try {
        py::object parts = py::reinterpret_borrow<py::object>(url_split)(url);
        py::object host = parts.attr("hostname");
        // A URL without a host, such as a relative path, stays invalid and so never matches the
        // service's origin.
        if (host.is_none()) return o;
        o.scheme = py::str(parts.attr("scheme").attr("lower")());
        o.host = py::str(host);
        py::object port = parts.attr("port");  // raises ValueError for a malformed port
        if (!port.is_none()) o.port = port.cast<long>();
        else if (o.scheme == "http") o.port = 80;
        else if (o.scheme == "https") o.port = 443;
        // A scheme-relative address such as "//host/x" has a host but an empty scheme, so it stays
        // invalid.
        o.valid = !o.scheme.empty();
    } catch (py::error_already_set&) {
        o.valid = false;  // what cannot be parsed counts as another origin
    }
    return o;
}

// Both sides must be valid: two URLs that cannot be parsed compare unequal, so an upload or
// redirect to either loses the API key.
bool same_origin(const Origin& a, const Origin& b) {
    return a.valid && b.valid && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// ---------------------------------------------------------------- requests
py::object post_json(const py::object& self, const char* endpoint, const py::dict& body) {
    py::object base_url = self.attr("base_url");
    py::object address = base_url + py::str(endpoint);
    // Going through the session, each post carries the client's headers, the retry policy and the
    // redirect guard.
    return self.attr("session").attr("post")(address, "json"_a = body, "timeout"_a = timeout());
}

// A deep copy of a step record as plain JSON values, with every number that JSON cannot
// carry (NaN, infinities) as null; a value JSON cannot encode at all fails here, so it
// fails this step alone instead of every batch that would carry the record.
py::object json_safe(const py::object& record) {
    // json.dumps raises for a value it cannot encode; it writes NaN and the infinities as the bare
    // words NaN, Infinity and -Infinity, which are not JSON.
    py::object text = py::reinterpret_borrow<py::object>(json_dumps)(record);
    // json.loads hands each of those bare words to parse_constant, and the dictionary's get
    // returns None for all three, so the record comes back with null in their place.
    return py::reinterpret_borrow<py::object>(json_loads)(text, "parse_constant"_a = non_finite_as_null);
}

// ---------------------------------------------------------------- TarnLogger
namespace tarn_logger {

// Every attribute that finish reads is set before anything below can fail, so the exit hook
// registered later always finds them.
py::object init(const tarn::Args& a) {
    py::object self = a["self"];
    self.attr("base_url") = tarn::here("get_env_value")("tarn_api_url_base");
    self.attr("job_id") = py::none();
    self.attr("user_id") = py::none();
    self.attr("finished") = py::bool_(false);
    // The pool is created here and shut down only in finish; after that, log's submit raises
    // RuntimeError.
    self.attr("thread_pool") = py::reinterpret_borrow<py::object>(thread_pool_type)("max_workers"_a = MAX_THREADS);
    self.attr("futures") = py::list();
    self.attr("batch_payloads") = py::list();
    self.attr("batch_lock") = py::reinterpret_borrow<py::object>(make_lock)();
    self.attr("session") = self.attr("create_request_session")(a["tarn_api_key"], a["tarn_org_slug"]);

    // The user context is set before the job start, so the start request already carries
    // "x-tarn-user-id" and monitoring knows the user.
    py::object user_id = tarn::here("get_user_id")();
    self.attr("set_user_context")(user_id);

    // Before the start: a job that the service starts is ended at exit even when a later
    // step of this constructor fails.
    atexit_module.attr("register")(self.attr("finish"));

    py::dict body;
    body["config"] = a["config"];
    py::object response = post_json(self, "/events/job/start", body);
    // On success the reply must hold "job_id" and "report_url"; a missing key raises KeyError out
    // of the constructor, with the exit hook still registered.
    if (is_success(response)) {
        py::object reply = response.attr("json")();
        // From here on every request of the session carries the job id header, and monitoring tags
        // its reports with the job.
        self.attr("set_job_context")(reply["job_id"]);
        print_log(py::str("Run started. View the report at: {}").format(reply["report_url"]));
        return py::none();
    }
    // finish posts the job end with job_id still None and marks the client finished, so the exit
    // hook then does nothing; if that end is refused too, finish's Exception propagates instead of
    // the LoggingError below.
    self.attr("finish")(true, py::str("Failed to start job: ") + reply_text(response));
    raise_logging_error("Failed to start job", response);
}

// Two requests per file: a post asks the service for an upload address and storage key, then a put
// sends the file's bytes there.
py::object upload_file(const tarn::Args& a) {
    py::object self = a["self"];
    py::object file_path = a["file_path"];
    // Only "/" separates directories: "out/img/plot.png" gives entity "plot.png" and extension
    // "png", so content type "IMAGE" becomes "IMAGE/png"; a name without a dot, such as "plot",
    // gives "IMAGE/plot".
    py::object entity_name = file_path.attr("rsplit")("/", 1)[py::int_(-1)];
    py::object ext = entity_name.attr("rsplit")(".", 1)[py::int_(-1)];

    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["step"] = a["iteration_step"];
    body["entity_name"] = entity_name;
    body["content_type"] = a["content_type"] + py::str("/") + ext;
    py::object response = post_json(self, "/events/job/upload", body);
    // The first reply is checked before its JSON is read; a refused request raises here, so no
    // file is opened.
    if (!is_success(response)) raise_logging_error("Failed to get upload URL", response);

    py::object reply = response.attr("json")();
    py::object upload_url = reply["upload_url"];
    py::object upload_key = reply["key"];

    py::dict headers;  // a header set to None is left out of this request
    // For example, an upload address on a storage host other than the service's, or on the same
    // host with another port, gets the put without "x-api-key"; the other session headers still
    // go.
    if (!same_origin(origin_of(upload_url), origin_of(self.attr("base_url")))) headers["x-api-key"] = py::none();
    // A suppressed error of the upload leaves `response` the upload-URL reply.
    static_cast<void>(tarn::with(open_file(file_path, "rb"), [&](py::object& file) {
        response = self.attr("session").attr("put")(upload_url, "data"_a = file, "headers"_a = headers,
                                                    "timeout"_a = timeout());
    }));
    // Checked after the file is closed; a refused put raises LoggingError carrying the put's own
    // reply.
    if (!is_success(response)) raise_logging_error("Failed to upload file", response);
    // This key, not the file, is what log_thread stores in the step record.
    return upload_key;
}

// The header is set before monitoring.set_user is called, so a user id that monitoring refuses has
// already changed the session's headers.
py::object set_user_context(const tarn::Args& a) {
    py::object self = a["self"];
    py::object user_id = a["user_id"];
    self.attr("user_id") = user_id;
    self.attr("session").attr("headers")["x-tarn-user-id"] = user_id;
    tarn::here("monitoring").attr("set_user")(user_id);
    return py::none();
}

py::object set_job_context(const tarn::Args& a) {
    py::object self = a["self"];
    py::object job_id = a["job_id"];
    self.attr("job_id") = job_id;
    // A header carries text: a job id of another kind (a number from the service) goes in its
    // text form, so that the job end at exit can still be sent for it.
    bool as_given = job_id.is_none() || PyUnicode_Check(job_id.ptr());
    // For example, a job id of 42 goes out as the header "42", while text is used as it is; None
    // leaves a None header, which requests leaves out of its requests.
    self.attr("session").attr("headers")["x-tarn-job-id"] = as_given ? job_id : py::str(job_id);
    tarn::here("monitoring").attr("set_job_context")(job_id);
    return py::none();
}

// Redirects keep the key only while they stay on the service's origin.
py::object redirect_guard(py::object session, Origin service) {
    // Returns a Python function that replaces the session's own rebuild_auth, which requests calls
    // on every redirect it follows; the session is captured as the closure's first value.
    return tarn::make_closure(
        tarn::here.name(), "TarnLogger.create_request_session.<locals>.rebuild_auth", {"prepared_request", "response"},
        {session}, [service](const tarn::Args& b) -> py::object {
            py::object prepared = b["prepared_request"];
            // requests.Session.rebuild_auth runs first, unbound, with the captured session as
            // self, so requests' own handling of the Authorization header still applies before the
            // key is checked.
            requests_session.attr("rebuild_auth")(b.captured(0), prepared, b["response"]);
            if (!same_origin(origin_of(prepared.attr("url")), service)) {
                // pop is given a default, so a redirect whose request no longer has the key raises
                // no KeyError.
                prepared.attr("headers").attr("pop")("x-api-key", py::none());
            }
            return py::none();
        });
}

// The service's origin is taken from base_url here, once, so a change to base_url after
// construction does not move where the key is allowed.
py::object create_request_session(const tarn::Args& a) {
    py::object self = a["self"];
    py::object slug = a["tarn_org_slug"];
    py::object session = py::reinterpret_borrow<py::object>(requests_session)();

    py::object headers = session.attr("headers");
    headers["x-api-key"] = a["tarn_api_key"];
    headers["x-tarn-ox-version"] = tarn::here("__version__");
    // The slug header is set only for non-empty text: None, "" or any value that is not text
    // leaves it out.
    if (PyUnicode_Check(slug.ptr()) && PyUnicode_GET_LENGTH(slug.ptr()) > 0) headers["x-tarn-org-slug"] = slug;

    py::list statuses;
    for (int status : {405, 429, 500, 502, 503, 504}) statuses.append(status);
    // Up to 5 retries with exponential backoff, triggered by connection failures, time-outs and
    // the listed statuses; allowed_methods None lets urllib3 retry every method, so posts and puts
    // are retried too.
    py::object retries = py::reinterpret_borrow<py::object>(retry_policy)(
        "total"_a = 5, "backoff_factor"_a = 1, "status_forcelist"_a = statuses, "allowed_methods"_a = py::none());
    // The same adapter with its pool and retry policy is mounted for both schemes, so every
    // request of this session uses them.
    py::object adapter = py::reinterpret_borrow<py::object>(http_adapter)(
        "pool_connections"_a = MAX_THREADS, "pool_maxsize"_a = MAX_THREADS, "max_retries"_a = retries);
    session.attr("mount")("https://", adapter);
    session.attr("mount")("http://", adapter);

    session.attr("rebuild_auth") = redirect_guard(session, origin_of(self.attr("base_url")));
    return session;
}

// The queue is emptied under the lock and sent outside it, so workers can keep appending while the
// post is in flight.
py::object upload_log_batch(const tarn::Args& a) {
    py::object self = a["self"];
    py::list queue = self.attr("batch_payloads");
    py::object to_send;  // unset when the lock suppressed an error of the take: read through `bound`
    static_cast<void>(tarn::with(self.attr("batch_lock"), [&](py::object&) {
        // A new list, so clearing the shared queue on the next line leaves the taken records
        // intact.
        to_send = tarn::checked(PySequence_List(queue.ptr()));
        queue.attr("clear")();
    }));
    // With nothing queued no request is made at all; finish relies on this when every record was
    // already posted.
    if (py::len(tarn::bound(to_send, "to_send")) == 0) return py::none();
    // Records that did not reach the service go back behind those queued meanwhile.
    auto put_back = [&] {
        static_cast<void>(tarn::with(self.attr("batch_lock"), [&](py::object&) { queue.attr("extend")(to_send); }));
    };

    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["batch"] = to_send;
    py::object response;
    // A connection error or time-out that outlasts the retries also puts the records back before
    // it propagates, so the next batch or finish sends them again.
    try {
        response = post_json(self, "/events/job/record/batch", body);
    } catch (py::error_already_set&) {
        put_back();
        throw;
    }
    if (is_success(response)) return py::none();
    put_back();
    raise_logging_error("Failed to upload batch log", response);
}

// Blocks until every future handed out by log has ended, whatever its outcome; errors were already
// written by log_thread_callback and are not raised here.
py::object wait_for_completion(const tarn::Args& a) {
    py::object self = a["self"];
    print_log(py::str("Waiting for logging to complete..."));
    py::object futures = self.attr("futures");
    py::reinterpret_borrow<py::object>(wait_futures)(futures);
    // Clearing the list means a later wait only covers tasks submitted after this one.
    futures.attr("clear")();
    return py::none();
}

// finished turns true only as the last step, so a finish that raised midway runs again from the
// start when called again or through the exit hook.
py::object finish(const tarn::Args& a) {
    py::object self = a["self"];
    // This guard makes the exit hook a no-op after an explicit finish, and the reverse.
    if (truthy(self.attr("finished"))) return py::none();
    if (truthy(a["error"])) print_log(py::str("Failed with {}").format(a["error_message"]));
    print_log(py::str("Finishing..."));

    // Every task must have queued its record before the last batch is taken.
    py::reinterpret_borrow<py::object>(wait_futures)(self.attr("futures"));
    // A refused last batch raises LoggingError here, before the pool is shut down or the job
    // ended.
    self.attr("upload_log_batch")();
    self.attr("thread_pool").attr("shutdown")("wait"_a = true);
    self.attr("session").attr("close")();

    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["error"] = a["error"];
    body["error_message"] = a["error_message"];
    // The job id sent is None when the job start failed, as in init's error path.
    py::object response = post_json(self, "/events/job/end", body);
    if (!is_success(response)) {
        tarn::raise(PyExc_Exception, std::string("Failed to end job: ") + std::string(reply_text(response)));
    }
    // Monitoring is drained only after the job end succeeded; a refused end raises before this
    // point.
    tarn::here("monitoring").attr("drain")();
    self.attr("finished") = py::bool_(true);
    return py::none();
}

// concurrent.futures calls this once the task ends, on the worker thread that ran it, or on the
// calling thread when the future had already ended.
py::object log_thread_callback(const tarn::Args& a) {
    py::object future = a["future"];
    // exception() would raise CancelledError on a cancelled future, so cancelled tasks return
    // before it is called.
    if (truthy(future.attr("cancelled")())) return py::none();
    py::object error = future.attr("exception")();
    if (!error.is_none()) print_log(py::str("Error logging to server: {}").format(error));
    return py::none();
}

// A shallow copy of a step's logs, taken on the caller's thread: the worker walks its own
// dictionaries and file lists while the caller goes on with (and may clear) the originals.
py::object snapshot(py::handle log) {
    // A value that is not a dictionary is passed on as it is, without a copy.
    if (!PyDict_Check(log.ptr())) return py::reinterpret_borrow<py::object>(log);
    py::dict copy;
    for (py::handle item : log.attr("items")()) {
        py::object key = tarn::item(item, 0), value = tarn::item(item, 1);
        // Lists are copied one level deep: the file records inside them are still shared with the
        // caller.
        copy[key] = PyList_Check(value.ptr()) ? tarn::checked(PySequence_List(value.ptr())) : value;
    }
    return std::move(copy);
}

py::object log(const tarn::Args& a) {
    py::object self = a["self"];
    // The snapshots are taken here on the caller's thread, before the task is queued, so a caller
    // that clears its dictionaries right after log cannot change what the worker reads.
    py::object future = self.attr("thread_pool").attr("submit")(self.attr("log_thread"), a["step"],
                                                                snapshot(a["data_log"]), snapshot(a["file_log"]));
    future.attr("add_done_callback")(self.attr("log_thread_callback"));
    // Futures are kept until wait_for_completion clears them; finish waits on them but does not
    // clear the list.
    self.attr("futures").attr("append")(future);
    return py::none();
}

// One entry of a step record, with the four keys the service's record format reads.
py::dict entry(py::handle name, py::handle type, py::handle value, py::handle priority) {
    py::dict e;
    e["name"] = name;
    e["type"] = type;
    e["value"] = value;
    e["priority"] = priority;
    return e;
}

// Only these four content types are sent; log_thread skips a data_log value of any other type.
bool is_sent_type(const py::object& content_type) {
    for (const char* kind : {"IMAGE", "STRING", "NUMBER", "VEGA"}) {
        if (content_type.equal(py::str(kind))) return true;
    }
    return false;
}

py::object log_thread(const tarn::Args& a) {
    py::object self = a["self"];
    py::object step = a["step"];
    py::list entries;

    // Dictionary values become "NUMBER" entries holding the whole dictionary, e.g. {"loss": 0.5}
    // under key "train"; any other value must have content_type, or the task fails with
    // AttributeError.
    for (auto item : a["data_log"].attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        if (PyDict_Check(value.ptr())) {
            entries.append(entry(key, py::str("NUMBER"), value, py::int_(NUMBER_PRIORITY)));
            continue;
        }
        py::object content_type = value.attr("content_type");
        if (is_sent_type(content_type)) {
            entries.append(entry(key, content_type, value.attr("data"), value.attr("priority")));
        }
    }

    // A single file record is treated as a list of one.
    for (auto item : a["file_log"].attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        py::list files;
        if (PyList_Check(value.ptr())) {
            files = py::reinterpret_steal<py::list>(tarn::checked(PySequence_List(value.ptr())).release());
        } else {
            files.append(value);
        }
        // Files upload one after another on this worker; a refused upload raises LoggingError and
        // ends the task, so nothing of this step, data entries included, is queued.
        for (auto file : files) {
            py::object content_type = file.attr("content_type");
            py::object upload_key =
                self.attr("upload_file")(step, file.attr("path"), "content_type"_a = content_type);
            // The record keeps the storage key and caption, not the file's content.
            py::dict stored;
            stored["key"] = upload_key;
            stored["caption"] = file.attr("caption");
            entries.append(entry(key, content_type, stored, file.attr("priority")));
        }
    }

    // A step without entries queues nothing and posts nothing, even at a batch step: at step 10
    // with empty logs, the queued records wait for step 20 or finish.
    if (py::len(entries) == 0) return py::none();

    py::dict payload;
    payload["data"] = entries;
    py::dict record;
    record["step"] = step;
    record["payload"] = payload;
    // Converted before the lock is taken, so a record JSON cannot encode fails this task alone and
    // never enters the queue.
    py::object queued = json_safe(record);
    static_cast<void>(
        tarn::with(self.attr("batch_lock"), [&](py::object&) { self.attr("batch_payloads").attr("append")(queued); }));

    // True for step 1 and every step whose remainder by 10 is 0. Workers run concurrently, so the
    // batch at step 10 can miss step 9's record if that task is still running; a later batch or
    // finish sends it.
    const bool batch_step =
        step.equal(py::int_(1)) || tarn::remainder(step, py::int_(BATCH_STEP_INTERVAL)).equal(py::int_(0));
    if (batch_step) self.attr("upload_log_batch")();
    return py::none();
}

}  // namespace tarn_logger

// ---------------------------------------------------------------- LoggingError
py::object logging_error_init(const tarn::Args& a) {
    // Both attributes are set before Exception.__init__, so the instance keeps message and
    // response even though args holds only the message.
    py::object self = a["self"];
    tarn::check_str(a["message"], "message");
    self.attr("message") = a["message"];
    self.attr("response") = a["response"];
    py::handle(PyExc_Exception).attr("__init__")(self, a["message"]);
    return py::none();
}

// For example: "Failed to upload file. Response: <Response [403]>".
py::object logging_error_str(const tarn::Args& a) {
    py::object self = a["self"];
    return py::str("{}. Response: {}").format(self.attr("message"), self.attr("response"));
}

}  // namespace

// The module-level handles are filled before either class is built, since TarnLogger's methods
// read them at every call.
TARN_MODULE(courier, m) {
    // Constructor arguments, shown by the class and by its initialiser.
    const std::string tarn_logger_args = R"doc(Args:
    tarn_api_key: the user's API key for the service, text
        (`config.user_config.tarn_api_key`).
    tarn_org_slug: the organisation slug, text; None or "" for no organisation
        (`config.user_config.tarn_org_slug`).
    config: the run snapshot, a dictionary that JSON can encode, sent as the job's
        configuration.

Raises:
    LoggingError: the service refused the job start (the job is then ended with an
        error first).
    Exception: "Failed to end job: ..." when that job end was refused too.
)doc";
    m.doc() = R"doc(Client of the remote job-event service.

`TarnLogger` starts one job when it is built, takes every logged step through `log`
(returning at once), turns it on a pool of `MAX_THREADS` worker threads into one step record
(uploading the step's image files on the way), posts the queued records in batches (at
step 1 and every `BATCH_STEP_INTERVAL` steps) and ends the job in `finish`; an exit hook
ends a job that is still open. `LoggingError` carries a reply that the service refused.
The journal builds the client when `config.user_config.tarn_logging` is true, with
`config.user_config.tarn_api_key`, `config.user_config.tarn_org_slug` and the run
snapshot. The service address is the setting "tarn_api_url_base" (`tarn_ox.env`); the
user id comes from `tarn_ox.common_utils.identity`.
)doc";

    requests_session = tarn::leak(tarn::import_cached("requests").attr("Session"));
    http_adapter = tarn::leak(tarn::import_cached("requests.adapters").attr("HTTPAdapter"));
    retry_policy = tarn::leak(tarn::import_cached("urllib3.util.retry").attr("Retry"));
    py::handle futures = tarn::import_cached("concurrent.futures");
    thread_pool_type = tarn::leak(futures.attr("ThreadPoolExecutor"));
    wait_futures = tarn::leak(futures.attr("wait"));
    make_lock = tarn::leak(tarn::import_cached("threading").attr("Lock"));
    atexit_module = tarn::import_cached("atexit");
    py::handle json = tarn::import_cached("json");
    json_dumps = tarn::leak(json.attr("dumps"));
    json_loads = tarn::leak(json.attr("loads"));
    py::dict constants;
    // Built once here, so json_safe's parse_constant hook is a plain dictionary lookup that
    // returns None for each of the three words.
    for (const char* word : {"NaN", "Infinity", "-Infinity"}) constants[word] = py::none();
    non_finite_as_null = tarn::leak(constants.attr("get"));
    url_split = tarn::leak(tarn::import_cached("urllib.parse").attr("urlsplit"));
    open_file = tarn::leak(tarn::import_cached("builtins").attr("open"));

    // Binds print_log to console.log, so "Run started", "Finishing..." and task errors go through
    // the root logger and console's TqdmHandler.
    m.attr("print_log") = tarn::import_cached("tarn_ox.common_utils.console").attr("log");
    m.attr("monitoring") = tarn::import_cached("tarn_ox.common_utils.monitoring");
    m.attr("get_env_value") = tarn::import_cached("tarn_ox.env").attr("get_env_value");
    m.attr("__version__") = tarn::import_cached("tarn_ox").attr("__version__");
    m.attr("get_user_id") = tarn::import_cached("tarn_ox.common_utils.identity").attr("get_user_id");

    // Exposed on the module as plain integers; the C++ constants above remain what the code itself
    // uses.
    m.attr("NUMBER_PRIORITY") = NUMBER_PRIORITY;
    m.attr("MAX_THREADS") = MAX_THREADS;
    m.attr("BATCH_STEP_INTERVAL") = BATCH_STEP_INTERVAL;

    // Kept as a handle so raise_logging_error can construct the class from anywhere in this
    // module.
    logging_error = tarn::leak(
        tarn::ClassBuilder(m, "LoggingError", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)),
                           "Raised when logging to remote server fails.")
            .method("__init__", {"self", "message", "response"}, logging_error_init,
                    R"doc(Build the error.

Args:
    message: what failed, exactly text (e.g. "Failed to upload batch log").
    response: the service's refused reply (a requests response).

Raises:
    TypeError: `message` is not text.
)doc")
            .method("__str__", {"self"}, logging_error_str,
                    R"doc(Return "<message>. Response: <response>".)doc")
            .finish());

    // Every method is defined on the class and called through self's attributes, such as
    // self.finish and self.upload_log_batch, so the constructor, the workers and the exit hook all
    // go through the class's methods.
    tarn::ClassBuilder(m, "TarnLogger",
                       (R"doc(Client of the job-event service for one remote job.

It sends each step's files and records from a worker pool in batches and ends the job in
`finish`. Building it opens the worker pool and one HTTP session, sets the user id
(`tarn_ox.common_utils.identity.get_user_id`), registers `finish` as an exit hook and
starts the job, writing "Run started. View the report at: <url>" to the console log.

)doc" + tarn_logger_args).c_str())
        .method("__init__", {"self", "tarn_api_key", "tarn_org_slug", "config"}, tarn_logger::init,
                (R"doc(Open the pool and the session, set the user id and start the job.

)doc" + tarn_logger_args).c_str())
        .method("upload_file", {"self", "iteration_step", "file_path", "content_type"}, tarn_logger::upload_file,
                R"doc(Upload one file through an upload address from the service.

The API key goes only to the service's own origin; an upload address elsewhere gets the
file without it.

Args:
    iteration_step: the step number the file belongs to.
    file_path: path of the local file; its base name and extension name the upload.
    content_type: the record's content type, e.g. "IMAGE" (sent as "IMAGE/png").

Returns:
    The storage key (text) from the service.

Raises:
    LoggingError: the service refused the upload address ("Failed to get upload URL")
        or the upload ("Failed to upload file").
)doc")
        .method("set_user_context", {"self", "user_id"}, tarn_logger::set_user_context,
                R"doc(Use the user id for the following requests and error reports.

Keeps it as `user_id`, sets the session header "x-tarn-user-id" and calls
`monitoring.set_user`.

Args:
    user_id: the user id, text.

Raises:
    TypeError: `user_id` is not text (refused by `monitoring.set_user`, after the
        header is set).
)doc")
        .method("set_job_context", {"self", "job_id"}, tarn_logger::set_job_context,
                R"doc(Use the job id for the following requests and error reports.

Keeps it as `job_id`, sets the session header "x-tarn-job-id" (a value other than text or
None in its text form) and calls `monitoring.set_job_context`.

Args:
    job_id: the job id from the service's job start, text.

Raises:
    TypeError: `job_id` is not text (refused by `monitoring.set_job_context`, after the
        attribute and the header are set).
)doc")
        .method("create_request_session", {"self", "tarn_api_key", {"tarn_org_slug", py::none()}},
                tarn_logger::create_request_session,
                R"doc(Make an HTTP session with the client's headers, retry policy and connection pool.

Headers: "x-api-key", "x-tarn-ox-version" and, for non-empty text, "x-tarn-org-slug".
Requests are retried 5 times with backoff on the statuses 405, 429, 500 and 502 to 504;
a redirect away from the service's origin drops the API key.

Args:
    tarn_api_key: the user's API key, text.
    tarn_org_slug: the organisation slug, text; None or "" for none.

Returns:
    The new `requests.Session`.
)doc")
        .method("upload_log_batch", {"self"}, tarn_logger::upload_log_batch,
                R"doc(Post every queued step record as one batch; nothing is sent when the queue is empty.

Takes no arguments. A batch that does not reach the service is put back in the queue.

Raises:
    LoggingError: the service refused the batch ("Failed to upload batch log").
)doc")
        .method("wait_for_completion", {"self"}, tarn_logger::wait_for_completion,
                R"doc(Wait until every task handed over by `log` has ended.

Takes no arguments. Writes "Waiting for logging to complete..." to the console log; the
tasks' errors are not raised here.
)doc")
        .method("finish", {"self", {"error", py::bool_(false)}, {"error_message", py::none()}},
                tarn_logger::finish,
                R"doc(Post the last batch, release the pool and the session, and end the job.

Does nothing once the client has finished. Writes "Finishing..." (after
"Failed with <error_message>" when `error` is true) to the console log.

Args:
    error: whether the run failed (default False).
    error_message: the failure's text, or None (default).

Raises:
    LoggingError: the service refused the last batch ("Failed to upload batch log").
    Exception: "Failed to end job: <reply>" when the service refused the job end; the
        client then stays unfinished, so a later `finish` (or the exit hook) retries.
)doc")
        .method("log_thread_callback", {"self", "future"}, tarn_logger::log_thread_callback,
                R"doc(Completion hook of every logging task.

Writes "Error logging to server: <error>" to the console log when the task failed; a
cancelled task is ignored.

Args:
    future: the `concurrent.futures.Future` of a task that has ended.
)doc")
        .method("log", {"self", "step", "data_log", "file_log"}, tarn_logger::log,
                R"doc(Hand one step's logs to the worker pool; returns at once.

The dictionaries, and the lists in them, are copied before the worker reads them, so the
caller may change or clear its own afterwards. A failure in the task is written to the
console log, not raised.

Args:
    step: the step number, an integer.
    data_log: the step's records: values that are dictionaries of label to number, or
        records with `content_type` "IMAGE", "STRING", "NUMBER" or "VEGA" (sent with
        their `data` and `priority`); other values are skipped.
    file_log: lists of file records (or single records) with `path`, `content_type`,
        `caption` and `priority`; each file is uploaded.

Raises:
    RuntimeError: the client has finished (the worker pool is shut down).
)doc")
        .method("log_thread", {"self", "step", "data_log", "file_log"}, tarn_logger::log_thread,
                R"doc(The body of one logging task, run on a worker thread.

Uploads the step's files, builds one step record of the entries and queues it; at step 1
and every `BATCH_STEP_INTERVAL` steps it posts the queued records. A step without entries
queues nothing.

Args:
    step: the step number, an integer.
    data_log: as for `log`.
    file_log: as for `log`.

Raises:
    LoggingError: an upload or the batch was refused.
)doc")
        .finish();
}
