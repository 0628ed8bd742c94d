// tarn_ox.common_utils.journal: the run journal.
//
// Logger names a run, writes the images of its logged steps as PNG files under
// "tarn_files/", builds the step records and the final result tables, and hands every
// logged step to its sink: nothing, the job-event client, or Weights & Biases (with the
// job-event client in front when remote logging is on). TarnFile is the record of one
// image, TarnData that of one table or chart.
//
// Files are never seen half-written: each PNG or JSON file is written under a temporary
// name in its own folder and then renamed over the final name, since the job-event
// workers may still be uploading an earlier file of the same name.
#include <tarn/core.hpp>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace pybind11::literals;

namespace {

using tarn::truthy;
using tarn::compare;
using tarn::equals;


// A job-event API key that contains this text lifts the journal's verbosity cap (2) for
// the key holder's own runs. It grants access to nothing.
constexpr const char* kVerboseMarker = "QUILLFEN";

// Every image and JSON file goes under this folder, relative to the working directory; the
// trailing slash lets `update` build `file_path` by plain concatenation, e.g. "tarn_files/" +
// "prototype" + "_" gives "tarn_files/prototype_".
constexpr const char* kFileDir = "tarn_files/";

// Module lookups through the import cache, so each call does not go through the import machinery
// again.
py::handle builtins() { return tarn::import_cached("builtins"); }
py::handle os() { return tarn::import_cached("os"); }

bool equals_text(py::handle value, const char* text) { return equals(value, py::str(text)); }

// Joins the parts with "" through `str.join`, so every part must already be text; callers wrap
// each piece in `py::str`. Example: {"base_", "cat", "_target_"} gives "base_cat_target_".
py::object join(std::initializer_list<py::object> parts) {
    py::list items;
    for (const auto& part : parts) items.append(part);
    return py::str("").attr("join")(items);
}

using tarn::slice;

// A piece of a file name that comes from a label, a run type or a step: path separators,
// NUL and ".." are replaced, so the file stays inside "tarn_files/" and never needs a
// folder that does not exist. Ordinary labels (spaces, commas, apostrophes) stay as they are.
py::object safe_name_part(py::handle text) {
    // The value is turned into text first, so a step number 12 becomes "12" before any
    // replacement.
    py::object out = py::str(text);
    // Slashes, backslashes and NUL become "_" before ".." is handled, so "cat/dog" gives "cat_dog"
    // and "a/../b" gives "a_.._b" and then "a____b".
    for (const std::string& bad : {std::string("/"), std::string("\\"), std::string(1, '\0')}) {
        out = out.attr("replace")(py::str(bad), "_");
    }
    // `str.replace` works left to right without overlaps, so "..." becomes "__." and no ".." is
    // left.
    return out.attr("replace")("..", "__");
}

// A fresh name beside `path` with the same extension, for writing before the rename.
py::object temporary_sibling(py::handle path) {
    // One counter shared by every call and thread in the process; with the process id it makes
    // each temporary name unique. `fetch_add` returns the previous value, so the first name ends
    // in "-0".
    static std::atomic<unsigned long long> counter{0};
    py::object ospath = os().attr("path");
    py::object folder = ospath.attr("dirname")(path);
    py::object base = ospath.attr("basename")(path);
    // The extension ("" when there is none, else e.g. ".png") is put back at the end of the
    // temporary name, because PIL's `save` picks the file format from the extension of the name it
    // is given.
    py::object ext = ospath.attr("splitext")(path)[py::int_(1)];
    std::string unique = ".part-" + py::str(os().attr("getpid")()).cast<std::string>() + "-" +
                         std::to_string(counter.fetch_add(1));
    // The leading "." marks the file as hidden. Example: "tarn_files/prototype_3_0_cat.png" gets
    // the sibling "tarn_files/.prototype_3_0_cat.png.part-<pid>-0.png".
    py::object name = join({py::str("."), py::str(base), py::str(unique), py::str(ext)});
    // The temporary file sits in the same folder as the target, so the later `os.replace` renames
    // within one file system instead of copying.
    return ospath.attr("join")(folder, name);
}

// Best-effort removal of a temporary file: `lexists` is also true for a dangling link, and any
// Python error is swallowed so that the error that caused the cleanup is the one that propagates.
void discard_file(py::handle path) {
    try {
        if (truthy(os().attr("path").attr("lexists")(path))) os().attr("remove")(path);
    } catch (py::error_already_set&) {
    }
}

// Writes through `write(temporary_path)` and renames the result over `path`.
template <typename Write>
void write_replacing(py::handle path, Write write) {
    py::object tmp = temporary_sibling(path);
    try {
        // `write` receives only the temporary path; the final name is touched only by the rename
        // below, so a reader sees the old file or the new one, never a partial one.
        write(tmp);
        // `os.replace` overwrites an existing file of the final name, which is the normal case
        // when a step is logged again.
        os().attr("replace")(tmp, path);
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended at interpreter exit: no Python calls on the way out
    } catch (...) {
        discard_file(tmp);
        throw;
    }
}

// ---------------------------------------------------------------- Logger

py::object nothing_sink() {
    // The sink used when remote logging is off: it takes (step, data, files) and drops them.
    // `__init__` swaps it for the Weights & Biases sink when a key is set.
    return tarn::make_function(tarn::here.name(), "Logger.__init__.<locals>.<lambda>", {"s", "d", "f"},
                               [](const tarn::Args&) -> py::object { return py::none(); });
}

// The Weights & Biases sink of one Logger (which owns it: the two form a cycle that the
// collector frees together).
py::object make_dual_log(py::object logger) {
    // The closure holds the Logger as its only capture; each call reads the Logger's current
    // fields, so a later `update` is seen by the next logged step.
    return tarn::make_closure(
        tarn::here.name(), "Logger.__init__.<locals>.dual_log", {"step", "data_log", "file_log"}, {logger},
        [](const tarn::Args& a) -> py::object {
            py::object logger = a.captured(0);
            py::object step = a["step"], data_log = a["data_log"], file_log = a["file_log"];
            // The job-event client gets the step's records untouched and first; only the copy
            // built below for Weights & Biases has its records converted.
            if (truthy(logger.attr("tarn_logging"))) logger.attr("tarn_run").attr("log")(step, data_log, file_log);

            // The classes are looked up at call time by name, so the record types are the ones the
            // module holds when the step is logged.
            py::object TarnFile = tarn::here("TarnFile"), TarnData = tarn::here("TarnData");
            auto is_file = [&](py::handle v) { return tarn::isinstance(v, TarnFile); };
            py::dict wandb_logs;
            for (py::handle item : file_log.attr("items")()) {
                py::object key = item[py::int_(0)], value = item[py::int_(1)];
                // A list or tuple made only of TarnFile records becomes a list of Weights & Biases
                // images; an empty list counts as all files and stays empty, and a mixed list is
                // passed on as it is.
                if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
                    bool all_files = true;
                    for (py::handle v : value) all_files = all_files && is_file(v);
                    if (all_files) {
                        py::list images;
                        for (py::handle v : value) images.append(v.attr("to_wandb_image")());
                        value = images;
                    }
                } else if (is_file(value)) {
                    value = value.attr("to_wandb_image")();
                }
                // Values that are neither TarnFile records nor lists of them are passed on
                // unchanged.
                wandb_logs[key] = value;
            }
            // Data records are copied after the file records, so a data key equal to a file key
            // replaces the file entry.
            for (py::handle item : data_log.attr("items")()) {
                py::object key = item[py::int_(0)], value = item[py::int_(1)];
                // `to_wandb` gives None for a "VEGA" record, so chart records reach Weights &
                // Biases as None entries under their keys.
                if (tarn::isinstance(value, TarnData)) value = value.attr("to_wandb")();
                wandb_logs[key] = value;
            }
            // `wandb.log` is called without the step, so only the job-event client receives the
            // step number.
            tarn::here("wandb").attr("log")(wandb_logs);
            return py::none();
        });
}

// Sets every per-run field from the arguments; `__init__` calls it first, and a driver calls it
// again between the runs of a series without touching the sink or the remote job.
py::object logger_update(const tarn::Args& a) {
    py::object self = a["self"], config = a["config"], type = a["type"], base_classes = a["base_classes"];
    py::object base_class_ix = a["base_class_ix"];

    // The remote-logging flag is copied on every update, and `step_log`, `finish` and the Weights
    // & Biases sink read it at call time.
    self.attr("tarn_logging") = config.attr("user_config").attr("tarn_logging");
    self.attr("config") = config;
    py::object user = config.attr("user_config");
    self.attr("user_config") = user;
    self.attr("transforms") = a["transforms"];
    self.attr("type") = type;
    self.attr("base_classes") = base_classes;

    py::object vision = config.attr("vision_config");
    py::object base_label;
    // Three cases for the base label: with base classes, the label at `base_class_ix` among the
    // labels of the settings' target classes; for "sample_isolation" the text of `base_class_ix`;
    // otherwise "".
    if (!base_classes.is_none()) {
        base_label = tarn::here("get_labels")(vision.attr("target_classes"), vision.attr("class_list"))[base_class_ix];
    } else if (equals_text(type, "sample_isolation")) {
        base_label = py::str(base_class_ix);
    } else {
        base_label = py::str("");
    }
    self.attr("base_class_labels") = base_label;

    py::object infix;
    if (!base_classes.is_none()) {
        // Example: base label "cat" gives "base_cat_target_", a sample index 5 gives "sample_5_",
        // any other run "". Only this file-name infix is made name-safe; `base_class_labels` keeps
        // the raw label, which `key_prefix` puts in the record keys.
        infix = join({py::str("base_"), base_label, py::str("_target_")});
    } else if (equals_text(type, "sample_isolation")) {
        infix = join({py::str("sample_"), base_label, py::str("_")});
    } else {
        infix = py::str("");
    }
    self.attr("base_class_labels_str") = safe_name_part(infix);

    py::object target_mask = a["target_mask"];
    self.attr("target_mask") = target_mask;
    // One entry per row of the mask; the final tables later read position 0 of each entry as that
    // target's first class.
    py::list target_classes = tarn::target_classes_of(target_mask);
    self.attr("target_classes") = target_classes;
    self.attr("target_class_labels") = tarn::here("get_labels")(target_classes, vision.attr("class_list"));

    py::list objective_names;
    // The second space-separated word of each objective's text form, e.g. "class_loss" from a
    // function whose text is "<function class_loss at ...>"; a text with no space raises
    // IndexError.
    for (py::handle objective : a["objectives"])
        objective_names.append(py::str(objective).attr("split")(" ")[py::int_(1)]);
    self.attr("objective_names") = objective_names;
    py::list transform_names;
    for (py::handle transform : a["transforms"]) transform_names.append(py::str(transform));
    self.attr("transform_names") = transform_names;

    // No key (remote logging off needs none) carries no marker.
    py::object key = user.attr("tarn_api_key");
    bool marked = false;
    if (!key.is_none()) {
        // `PySequence_Contains` on a text key is a substring test; -1 means Python raised (for a
        // key that is not a sequence), and that error is rethrown.
        int r = PySequence_Contains(key.ptr(), py::str(kVerboseMarker).ptr());
        if (r < 0) throw py::error_already_set();
        marked = r == 1;
    }
    // Example: a user level of 4 gives a journal verbosity of 2 without the marker and 4 with it;
    // a level of 1 stays 1 either way.
    py::object verbose = marked ? py::object(user.attr("verbose"))
                                : builtins().attr("min")(user.attr("verbose"), py::int_(2));
    self.attr("verbose") = verbose;
    // Without the marker the cap keeps every level below 3, so a "baseline" run's journal
    // verbosity is then always 0 and `verbose_log` does nothing for it.
    if (equals_text(type, "baseline") && compare(verbose, py::int_(3), Py_LT)) self.attr("verbose") = py::int_(0);

    // The run type is made name-safe before it becomes the prefix of every file of the run.
    self.attr("file_path") = join({py::str(kFileDir), safe_name_part(type), py::str("_")});
    // `exist_ok` lets every later `update` call this again without error.
    os().attr("makedirs")(kFileDir, "exist_ok"_a = true);
    return py::none();
}

// `update` runs first so that the names and labels below exist before the configuration snapshot
// reads them.
py::object logger_init(const tarn::Args& a) {
    py::object self = a["self"], config = a["config"], type = a["type"];
    self.attr("update")(config, a["target_mask"], a["objectives"], a["transforms"], a["base_classes"],
                        a["base_class_ix"], type);
    py::object user = config.attr("user_config");
    py::object vision = config.attr("vision_config");
    // `vision_config` is stored only here; later updates change `config` but not this snapshot.
    self.attr("vision_config") = vision;

    // `vars` of a shallow copy: popping the API keys and adding entries changes the copy's
    // attributes, not those of `config.vision_config`.
    py::dict config_dict(builtins().attr("vars")(tarn::import_cached("copy").attr("copy")(vision)));
    // `pop` with a default of None, so settings without either key are accepted.
    config_dict.attr("pop")("tarn_api_key", py::none());
    config_dict.attr("pop")("wandb_api_key", py::none());
    config_dict["objectives"] = self.attr("objective_names");
    config_dict["transforms"] = self.attr("transform_names");
    config_dict["base class labels"] = self.attr("base_class_labels");
    config_dict["target class labels"] = self.attr("target_class_labels");
    config_dict["type"] = type;
    config_dict["project_name"] = user.attr("project_name");
    // The snapshot holds the user's own level, not the capped journal verbosity set by `update`.
    config_dict["verbose"] = user.attr("verbose");

    // The job-event run is created only here; `finish` and the Weights & Biases sink read
    // `tarn_run` whenever `tarn_logging` is true.
    if (truthy(self.attr("tarn_logging"))) {
        py::object run = tarn::here("TarnLogger")(user.attr("tarn_api_key"), user.attr("tarn_org_slug"), config_dict);
        self.attr("tarn_run") = run;
        self.attr("logging_fn") = run.attr("log");
    } else {
        self.attr("logging_fn") = nothing_sink();
    }

    py::object wandb_key = user.attr("wandb_api_key");
    if (!wandb_key.is_none()) {
        py::object environ = os().attr("environ");
        // The key and the silence switch go into the process environment, where later `wandb`
        // calls in the process also see them.
        environ["WANDB_API_KEY"] = wandb_key;
        environ["WANDB_SILENT"] = "true";
        // `reinit=True` lets a later Logger in the same process start another Weights & Biases
        // run.
        tarn::here("wandb").attr("init")("entity"_a = user.attr("wandb_entity"),
                                         "project"_a = vision.attr("project_name"), "reinit"_a = true,
                                         "config"_a = config_dict);
        // This replaces the sink chosen above; the new sink still forwards to `tarn_run` when
        // remote logging is on.
        self.attr("logging_fn") = make_dual_log(self);
    }
    return py::none();
}

// The key prefix of all step records, e.g. "cat_isolation", or "_prototype" when the base label is
// empty.
py::object key_prefix(py::handle self) {
    return join({py::str(self.attr("base_class_labels")), py::str("_"), py::str(self.attr("type"))});
}

// `.item()` turns a one-element array or tensor into a plain Python number for the records.
py::object plain(py::handle value) { return value.attr("item")(); }

py::object logger_step_log(const tarn::Args& a) {
    py::object self = a["self"];
    py::object logits = a["logits"], probs = a["probs"], losses = a["losses"], lrs = a["lrs"];
    py::object verbose = self.attr("verbose");
    py::object prefix = key_prefix(self);
    py::object type = self.attr("type");
    py::dict data_log;

    // The three dictionaries are put into `data_log` before they are filled; they are the same
    // objects, so the entries written later appear in the records, including those added at
    // verbosity 4.
    if (compare(verbose, py::int_(2), Py_GE)) {
        py::dict probs_log, logits_log, lrs_log;
        data_log[prefix + py::str("_probs")] = probs_log;
        data_log[prefix + py::str("_logits")] = logits_log;
        data_log[prefix + py::str("_lrs")] = lrs_log;
        // "baseline" runs keep the three dictionaries empty.
        if (!equals_text(type, "baseline")) {
            py::object labels = self.attr("target_class_labels");
            py::object target_classes = self.attr("target_classes");
            const std::size_t T = py::len(target_classes);
            for (std::size_t i = 0; i < T; ++i) {
                py::object label = labels[py::int_(i)];
                py::object classes = target_classes[py::int_(i)];
                // Row i is indexed by the target's list of classes and averaged; e.g. classes [3,
                // 7] give the mean of entries 3 and 7 of that row.
                probs_log[label] = plain(probs[py::int_(i)][classes].attr("mean")());
                logits_log[label] = plain(logits[py::int_(i)][classes].attr("mean")());
                lrs_log[label] = lrs[py::int_(i)];
            }
        }
    }

    if (compare(verbose, py::int_(3), Py_GE)) {
        py::dict loss_log;
        py::object loss_key = prefix + py::str("_loss");
        data_log[loss_key] = loss_log;
        py::object labels = self.attr("target_class_labels");
        py::object names = self.attr("objective_names");
        const std::size_t T = py::len(self.attr("target_classes"));
        const std::size_t O = py::len(names);
        for (std::size_t o = 0; o < O; ++o) {
            py::dict objective_log;
            for (std::size_t j = 0; j < T; ++j) {
                // Each objective gets its own top-level record under its bare name (not prefixed),
                // mapping target label to that objective's loss; two objectives with the same name
                // keep only the last.
                objective_log[labels[py::int_(j)]] = plain(losses[py::int_(o)][py::int_(j)]);
            }
            data_log[names[py::int_(o)]] = objective_log;
        }
        // The mean over axis 0 is one value per target across all objectives, e.g. losses [[1, 3],
        // [3, 5]] give [2, 4].
        py::object mean_loss = losses.is_none() ? py::object(py::none())
                                                : tarn::here("np").attr("mean")(losses, "axis"_a = 0);
        const bool per_class = compare(verbose, py::int_(4), Py_GE);
        py::object config = self.attr("config");
        // The class list lives on the configuration itself for isolation runs and in the run
        // settings otherwise.
        py::object class_list;
        if (per_class) {
            class_list = py::hasattr(config, "class_list")
                             ? py::object(config.attr("class_list"))
                             : py::object(config.attr("vision_config").attr("class_list"));
        }
        for (std::size_t n = 0; n < T; ++n) {
            py::object label = labels[py::int_(n)];
            if (!mean_loss.is_none()) loss_log[label] = plain(mean_loss[py::int_(n)]);
            if (!per_class) continue;
            const std::size_t C = py::len(class_list);
            // These are the dictionaries created at verbosity 2; verbosity 4 implies 2, so both
            // keys already exist here.
            py::object logits_log = data_log[prefix + py::str("_logits")];
            py::object probs_log = data_log[prefix + py::str("_probs")];
            // Names such as "target_cat_output_dog", one per target label and output class.
            py::object format = py::str("target_{}_output_{}").attr("format");
            py::object logit_row = logits[py::int_(n)];
            for (std::size_t c = 0; c < C; ++c) {
                logits_log[format(label, class_list[py::int_(c)])] = plain(logit_row[py::int_(c)]);
            }
            py::object prob_row = probs[py::int_(n)];
            for (std::size_t c = 0; c < C; ++c) {
                probs_log[format(label, class_list[py::int_(c)])] = plain(prob_row[py::int_(c)]);
            }
        }
    }

    // With `return_log` the sink is not called; `verbose_log` uses this to send one combined step.
    if (truthy(a["return_log"])) return data_log;
    // The sink always gets an empty file log from this method; images go only through
    // `verbose_log`.
    self.attr("logging_fn")(a["step"], data_log, py::dict());
    return py::none();
}

// Cells are addressed with a (row, column) tuple; `cell` takes a signed column so -1 reaches the
// last one, and `set_column` writes a whole column through `tarn::all()`.
void set_cell(py::handle table, std::size_t row, std::size_t col, py::handle value) {
    table.attr("__setitem__")(py::make_tuple(row, col), value);
}
py::object cell(py::handle table, std::size_t row, long col) {
    return table.attr("__getitem__")(py::make_tuple(row, col));
}
void set_column(py::handle table, std::size_t col, py::handle values) {
    table.attr("__setitem__")(py::make_tuple(tarn::all(), col), values);
}

// Places record `t` of `records` (and its Weights & Biases image) in the image cells of `row`.
void place_image(py::handle table, std::size_t row, py::handle records, std::size_t t) {
    // Column 8 holds the Weights & Biases image and column 9 the TarnFile record; `get_table`
    // later replaces column 9 by the record's path.
    py::object record = records[py::int_(t)];
    set_cell(table, row, 8, record.attr("to_wandb_image")());
    set_cell(table, row, 9, record);
}

// The result table of the final step of a run, and its records in `data_log`.
void final_tables(py::handle self, py::dict data_log, py::dict file_log, py::handle key, py::handle logits,
                  py::handle probs, py::handle orig_logits) {
    py::handle np = tarn::here("np");
    py::object type = self.attr("type");
    py::object target_classes = self.attr("target_classes");
    py::object labels = self.attr("target_class_labels");
    py::object vision = self.attr("config").attr("vision_config");
    const std::size_t T = py::len(target_classes);

    // A "prototype" table has T*C rows, target-major: row t*C + c is target t and output class c,
    // e.g. with T=2 and C=3 rows 0-2 are target 0 and rows 3-5 target 1. All ten columns start as
    // None.
    if (equals_text(type, "prototype")) {
        py::object class_list = vision.attr("class_list");
        py::object target_class_ix = vision.attr("target_class_ix");
        const std::size_t C = py::len(class_list);
        py::object table = np.attr("full")(py::make_tuple(T * C, 10), py::none(), "dtype"_a = "object");
        py::list output_class, target_class, output_ix, target_ix;
        for (std::size_t t = 0; t < T; ++t) {
            for (std::size_t c = 0; c < C; ++c) {
                output_class.append(class_list[py::int_(c)]);
                target_class.append(labels[py::int_(t)]);
                output_ix.append(py::int_(c));
                // Drivers often take class indices straight from numpy
                // (`list(np.nonzero(mask)[1])`); the table holds plain numbers.
                target_ix.append(tarn::plain_number(target_class_ix[py::int_(t)]));
            }
        }
        // Flattening is row-major, so a (T, C) array lines up with the row order t*C + c.
        auto flat = [&](py::handle x) { return np.attr("asarray")(x).attr("flatten")(); };
        set_column(table, 0, np.attr("array")(output_class, "dtype"_a = "object"));
        set_column(table, 1, np.attr("array")(target_class, "dtype"_a = "object"));
        set_column(table, 2, flat(logits));
        set_column(table, 3, flat(probs));
        set_column(table, 4, flat(tarn::here("calc_entanglement")(orig_logits, logits)));
        set_column(table, 5, flat(orig_logits));
        set_column(table, 6, np.attr("array")(output_ix, "dtype"_a = "object"));
        set_column(table, 7, np.attr("array")(target_ix, "dtype"_a = "object"));
        // The two last columns are both named "input": column 8 is the image shown by Weights &
        // Biases, column 9 the record; the tables sent below drop one or both.
        self.attr("columns") = py::list(py::make_tuple("output_class", "target_class", "logits", "probs",
                                                       "entanglement", "orig_logits", "output_ix", "target_ix",
                                                       "input", "input"));

        // Each target's images go to its own row: the row of its block where the output
        // class is the target class.
        py::object records = file_log[key];
        std::size_t t = 0;
        // The scan gives target t the first row where the output index equals the configured
        // target index and that index is target t's first class. Example: target_class_ix [2, 0]
        // and target classes [[2], [0]] put target 0's image in row 2 and target 1's in row 3. `t`
        // moves on only after a match, so a target that never matches leaves it and every later
        // target without an image.
        for (std::size_t r = 0; r < T * C && t < T; ++r) {
            py::object out_ix = cell(table, r, 6), tgt_ix = cell(table, r, 7);
            if (equals(out_ix, tgt_ix) && equals(tgt_ix, target_classes[py::int_(t)][py::int_(0)])) {
                place_image(table, r, records, t);
                ++t;
            }
        }
        self.attr("table") = table;
    } else if (equals_text(type, "isolation")) {
        // An isolation run fills the empty image cells of the table of an earlier run.
        if (py::hasattr(self, "table")) {
            py::object table = self.attr("table");
            py::object records = file_log[key];
            py::object base_first = self.attr("base_classes")[py::int_(0)];
            const std::size_t rows = py::len(table);
            for (std::size_t p = 0; p < T; ++p) {
                py::object first = target_classes[py::int_(p)][py::int_(0)];
                for (std::size_t r = 0; r < rows; ++r) {
                    if (equals(cell(table, r, 6), first) && equals(cell(table, r, 7), base_first) &&
                        cell(table, r, 9).is_none()) {
                        place_image(table, r, records, p);
                    }
                }
            }
        }
    } else if (equals_text(type, "sample_isolation")) {
        // One row per target with five columns: label, logit, probability, image and record.
        py::object table = np.attr("full")(py::make_tuple(T, 5), py::none(), "dtype"_a = "object");
        // `nonzero` of the mask lists the positions of its ones in row order, so indexing logits
        // and probs with it picks each row's target entries; the column fills only when there are
        // exactly T ones, as with one target class per row.
        py::object nonzero = np.attr("nonzero")(np.attr("asarray")(self.attr("target_mask")));
        set_column(table, 0, np.attr("array")(py::list(labels), "dtype"_a = "object"));
        set_column(table, 1, np.attr("asarray")(logits)[nonzero]);
        set_column(table, 2, np.attr("asarray")(probs)[nonzero]);
        py::object records = file_log[key];
        for (std::size_t t = 0; t < T; ++t) {
            py::object record = records[py::int_(t)];
            set_cell(table, t, 3, record.attr("to_wandb_image")());
            set_cell(table, t, 4, record);
        }
        self.attr("columns") = py::list(py::make_tuple("output_class", "logits", "probs", "input", "input"));
        self.attr("table") = table;
    }

    // A journal that has held no table yet (an unknown run type, or an isolation run on a
    // fresh journal) has nothing to send.
    if (!py::hasattr(self, "table") || !py::hasattr(self, "columns")) return;
    py::object table = self.attr("table"), columns = self.attr("columns");
    py::object file_path = self.attr("file_path");
    py::object TarnData = tarn::here("TarnData");
    // The table sent drops the last column (the record) and keeps the Weights & Biases image
    // column; the key "wandb_table" is not prefixed.
    data_log["wandb_table"] = TarnData("WANDB_TABLE", "path"_a = file_path,
                                       "columns"_a = py::object(columns[slice(py::none(), py::int_(-1))]),
                                       "rows"_a = py::object(
                                           table[py::make_tuple(tarn::all(), slice(py::none(), py::int_(-1)))]));
    if (equals_text(type, "prototype")) {
        // The chart drops both "input" columns; building the record writes
        // "<file_path>prototype_entanglement.json", e.g.
        // "tarn_files/prototype_prototype_entanglement.json".
        data_log["prototype_entanglement"] =
            TarnData("VEGA", "path"_a = file_path, "columns"_a = py::object(columns[slice(py::none(), py::int_(-2))]),
                     "rows"_a = py::object(table[py::make_tuple(tarn::all(), slice(py::none(), py::int_(-2)))]),
                     "vega_preset"_a = "prototype_entanglement");
    }
}

py::object logger_verbose_log(const tarn::Args& a) {
    py::object self = a["self"];
    // At verbosity 0 or below nothing is built and no file is written.
    if (compare(self.attr("verbose"), py::int_(0), Py_LE)) return py::none();
    py::object step = a["step"], logits = a["logits"], probs = a["probs"];

    // The records are built with `return_log` so the sink is called once, at the end, with both
    // the records and the image files.
    py::dict data_log = self.attr("step_log")(step, logits, probs, a["losses"], a["lrs"], "return_log"_a = true);
    py::dict file_log;
    py::object vision = self.attr("config").attr("vision_config");
    // One caption per target, from its labels and probabilities; items are matched to captions and
    // labels by position.
    py::object captions = tarn::here("get_labels")(self.attr("target_classes"), vision.attr("class_list"), probs);
    py::object labels = self.attr("target_class_labels");
    // An isolation's images are channels first whatever the run settings say; a
    // generator's are laid out as `channel_ix` reads.
    py::object channel_ix =
        tarn::ChannelsFirstPictures::active() ? py::object(py::int_(1)) : py::object(vision.attr("channel_ix"));
    py::object key = key_prefix(self);
    py::object TarnFile = tarn::here("TarnFile");
    // The common start of this step's file names, e.g. "tarn_files/prototype_12_".
    py::object head = join({py::str(self.attr("file_path")), safe_name_part(step), py::str("_")});
    py::object infix = self.attr("base_class_labels_str");

    // One record (and file) per item of `batch`; `pick` chooses the item's pixels.
    auto records_of = [&](py::handle batch, const char* suffix, auto pick) {
        py::list records;
        std::size_t p = 0;
        for (py::handle item : batch) {
            py::object path = join({head, py::str(std::to_string(p)), py::str("_"), py::str(infix),
                                    safe_name_part(labels[py::int_(p)]), py::str(suffix)});
            // Building the TarnFile writes its image file at once, so every record in the list
            // already has its file on disk.
            records.append(TarnFile(channel_ix, "IMAGE", path, pick(item), "caption"_a = captions[py::int_(p)]));
            ++p;
        }
        return records;
    };
    // The item's pixels as they are, for the ordinary pictures.
    auto whole = [](py::handle item) { return py::reinterpret_borrow<py::object>(item); };
    // The alpha picture: the last entry of the channel axis, one channel of the image's size.
    py::object channel_axis = tarn::channel_axis_or_given(channel_ix);
    // Positions 1, 2 and 3 of a batch are the item's axes 0, 1 and 2; the one equal to the channel
    // axis keeps only its last entry as a length-1 slice. Example: channel axis 1 and an item of
    // shape (4, H, W) give (1, H, W); axis 3 and (H, W, 4) give (H, W, 1).
    auto alpha = [&](py::handle item) {
        auto axis = [&](int position) {
            return equals(py::int_(position), channel_axis) ? slice(py::int_(-1), py::none()) : tarn::all();
        };
        py::object index = py::make_tuple(axis(1), axis(2), axis(3));
        return py::object(py::reinterpret_borrow<py::object>(item)[index]);
    };

    py::object post_proc = a["post_proc"];
    // The post-processed inputs are logged at every verbosity above 0; the other pictures need
    // verbosity 3.
    file_log[key] = records_of(post_proc, ".png", whole);
    if (truthy(vision.attr("use_alpha")))
        file_log[key + py::str("_alpha")] = records_of(post_proc, "_alpha.png", alpha);
    if (compare(self.attr("verbose"), py::int_(3), Py_GE)) {
        if (truthy(vision.attr("use_alpha"))) {
            file_log[key + py::str("_collapsed")] = records_of(a["post_proc_alpha_collapsed"], "_collapsed.png", whole);
        }
        file_log[key + py::str("_transformed")] = records_of(a["transformed_input"], "_transformed.png", whole);
    }
    // The final table is built before the sink call so that its records travel in the same step.
    if (truthy(a["final"]) && !equals_text(self.attr("type"), "baseline")) {
        final_tables(self, data_log, file_log, key, logits, probs, a["orig_logits"]);
    }
    self.attr("logging_fn")(step, data_log, file_log);
    return py::none();
}

py::object logger_get_table(const tarn::Args& a) {
    py::object self = a["self"];
    py::object type = self.attr("type");
    std::vector<int> dropped, kept;
    // For "prototype" and "isolation" the copy loses orig_logits, output_ix, target_ix and the
    // Weights & Biases image, keeping columns 0-4 and the record column 9.
    if (equals_text(type, "prototype") || equals_text(type, "isolation")) {
        dropped = {5, 6, 7, 8};
        kept = {0, 1, 2, 3, 4, 9};
    } else if (equals_text(type, "sample_isolation")) {
        dropped = {3};
        kept = {0, 1, 2, 4};
    }
    // No layout for this run type, or no final step has made a table yet.
    if (kept.empty() || !py::hasattr(self, "table")) return py::make_tuple(py::none(), py::none());

    py::list drop;
    for (int i : dropped) drop.append(i);
    // `np.delete` returns a new array, so replacing records by paths below leaves the journal's
    // own table unchanged.
    py::object copy = tarn::here("np").attr("delete")(self.attr("table"), drop, "axis"_a = 1);
    const std::size_t rows = py::len(copy);
    for (std::size_t r = 0; r < rows; ++r) {
        py::object record = cell(copy, r, -1);
        // Rows whose record cell is still None (no image placed) keep None instead of a path.
        if (!record.is_none()) copy.attr("__setitem__")(py::make_tuple(r, -1), record.attr("path"));
    }
    py::object columns = self.attr("columns");
    py::list names;
    // The kept names follow the stored `columns`; an "isolation" run reuses the columns of the
    // table it filled.
    for (int i : kept) names.append(columns[py::int_(i)]);
    return py::make_tuple(names, copy);
}

py::object logger_finish(const tarn::Args& a) {
    py::object self = a["self"];
    // The key is read again at each call from the current configuration, so a later `update` with
    // another configuration is honoured.
    auto wandb_on = [&] { return !self.attr("config").attr("user_config").attr("wandb_api_key").is_none(); };
    if (truthy(self.attr("tarn_logging"))) {
        py::object run = self.attr("tarn_run");
        try {
            // The client's pending tasks are awaited before the job is ended.
            run.attr("wait_for_completion")();
            run.attr("finish")();
        } catch (py::error_already_set& error) {
            // The Weights & Biases run is closed before the client's error reaches the caller.
            if (wandb_on()) {
                try {
                    tarn::here("wandb").attr("finish")();
                } catch (py::error_already_set& second) {
                    // If `wandb.finish` also fails, the client's error becomes the context of that
                    // error; `inc_ref` is needed because `PyException_SetContext` takes over one
                    // reference.
                    PyException_SetContext(second.value().ptr(), error.value().inc_ref().ptr());
                    throw;
                }
            }
            // The client's error is rethrown after Weights & Biases is closed, so the call below
            // never runs twice.
            throw;
        }
    }
    if (wandb_on()) tarn::here("wandb").attr("finish")();
    return py::none();
}

// ---------------------------------------------------------------- TarnFile

py::object stored_path(py::handle path) {
    // Only non-empty text is kept; None, an empty text or a non-text path (such as a path object)
    // is stored as "".
    if (PyUnicode_Check(path.ptr()) && py::len(path) > 0) return py::reinterpret_borrow<py::object>(path);
    return py::str("");
}

py::object tarn_file_init(const tarn::Args& a) {
    py::object self = a["self"], content_type = a["content_type"], path = a["path"];
    self.attr("content_type") = content_type;
    self.attr("path") = stored_path(path);
    // The name is the last "/" segment up to its first dot, e.g.
    // "tarn_files/prototype_3_0_cat.png" gives "prototype_3_0_cat"; a label holding a dot shortens
    // it.
    self.attr("name") = PyUnicode_Check(path.ptr())
                            ? py::object(path.attr("split")("/")[py::int_(-1)].attr("split")(".")[py::int_(0)])
                            : py::object(py::str(""));
    self.attr("pixels") = a["pixels"];
    self.attr("caption") = a["caption"];
    self.attr("priority") = a["priority"];
    // Non-image records only store their arguments; no file is written.
    if (!equals_text(content_type, "IMAGE")) return py::none();

    py::handle np = tarn::here("np");
    py::object log = tarn::here("log");
    py::object pixels = a["pixels"];
    if (py::int_(pixels.attr("ndim")).cast<long>() == 4) {
        log("Found 4D image - assuming batch size 1");
        pixels = pixels[py::int_(0)];
    }
    // Channels first where `channel_ix` names axis 1 of a batch (1, 1.0 or -3); a value that
    // names no axis is compared with 1 as given.
    const std::optional<long> axis = tarn::channel_axis(a["channel_ix"]);
    const bool channels_first = axis ? *axis == 1 : equals(a["channel_ix"] - py::int_(1), py::int_(0));
    // `transpose(1, 2, 0)` turns (channels, height, width) into (height, width, channels);
    // everything below reads channels from the last axis.
    if (channels_first) pixels = pixels.attr("transpose")(1, 2, 0);

    // Re-read on every call because `pixels` is rebound by the steps below.
    auto channels = [&] { return tarn::item(tarn::get(pixels, "shape"_n), -1); };
    auto last = [](py::object index) { return py::make_tuple(py::ellipsis(), index); };
    py::object n = channels();
    // Example with six channels: channel 5 is copied into slot 3, then channels 0-3 are kept,
    // giving colour plus the last channel as alpha.
    if (compare(n, py::int_(4), Py_GT)) {
        log(join({py::str("Found image with "), py::str(n), py::str(" channels. Hiding extra channels...")}));
        pixels[last(py::int_(3))] = py::object(pixels[last(py::int_(-1))]);
        pixels = pixels[last(slice(py::none(), py::int_(4)))];
    }
    py::object normalise = tarn::here("normalise");
    // Colour and alpha are normalised separately so the alpha range does not scale the colours; an
    // alpha whose mean is 0 after normalising is set to 1 everywhere, i.e. opaque.
    if (equals(channels(), py::int_(4))) {
        py::object colour = last(slice(py::none(), py::int_(3)));
        py::object alpha = last(slice(py::int_(3), py::int_(4)));
        pixels[colour] = normalise(pixels[colour]);
        pixels[alpha] = normalise(pixels[alpha]);
        if (equals(pixels[last(py::int_(3))].attr("mean")(), py::int_(0))) pixels[last(py::int_(3))] = py::int_(1);
    } else {
        // Any other channel count is normalised as a whole.
        pixels = normalise(pixels);
    }
    // A single channel is dropped to two axes so the image is written as grey.
    if (equals(channels(), py::int_(1))) pixels = pixels[last(py::int_(0))];
    self.attr("pixels") = pixels;

    // Values are scaled by 255 and cast to 8-bit, which truncates, e.g. 0.999 becomes 254.
    py::object image = tarn::here("Image").attr("fromarray")((pixels * py::int_(255)).attr("astype")(np.attr("uint8")));
    // The temporary name keeps the ".png" extension, so `save` still writes PNG before the rename.
    write_replacing(self.attr("path"), [&](py::handle tmp) { image.attr("save")(tmp); });
    return py::none();
}

py::object tarn_file_to_wandb_image(const tarn::Args& a) {
    py::object self = a["self"];
    if (!equals_text(self.attr("content_type"), "IMAGE")) return py::none();
    py::handle np = tarn::here("np");
    py::object pixels = self.attr("pixels");
    // Grey pixels are widened to three equal channels and stored back, so a later call does not
    // repeat the work.
    if (py::int_(pixels.attr("ndim")).cast<long>() == 2) {
        pixels = np.attr("stack")(py::make_tuple(pixels, pixels, pixels), "axis"_a = -1);
        self.attr("pixels") = pixels;
    }
    auto channel = [&](int c) { return pixels[py::make_tuple(py::ellipsis(), c)]; };
    // Two channels are read as grey plus alpha and widened to RGBA.
    if (equals(pixels.attr("shape")[py::int_(-1)], py::int_(2))) {
        py::object grey = channel(0);
        pixels = np.attr("stack")(py::make_tuple(grey, grey, grey, channel(1)), "axis"_a = -1);
        self.attr("pixels") = pixels;
    }
    py::object n = pixels.attr("shape")[py::int_(-1)];
    py::object mode = py::none();
    // Mode by channel count; any other count leaves the mode None for `wandb.Image` to decide.
    if (equals(n, py::int_(1))) mode = py::str("L");
    else if (equals(n, py::int_(3))) mode = py::str("RGB");
    else if (equals(n, py::int_(4))) mode = py::str("RGBA");
    return tarn::here("wandb").attr("Image")(pixels, "caption"_a = self.attr("caption"), "mode"_a = mode);
}

// ---------------------------------------------------------------- TarnData

py::object tarn_data_init(const tarn::Args& a) {
    py::object self = a["self"], content_type = a["content_type"], columns = a["columns"], rows = a["rows"];
    py::object preset = a["vega_preset"];
    self.attr("content_type") = content_type;
    self.attr("columns") = columns;
    // `tolist` turns the numpy rows into plain lists, so `rows` must be an array; the default None
    // raises AttributeError.
    self.attr("rows") = rows.attr("tolist")();
    self.attr("path") = stored_path(a["path"]);

    if (equals_text(content_type, "VEGA")) {
        // One mapping per row, from each column name to the row's cell at its position.
        py::list values;
        const std::size_t width = py::len(columns);
        for (py::handle row : self.attr("rows")) {
            py::dict mapping;
            // Cells are taken by position, so each row needs at least as many cells as there are
            // column names.
            for (std::size_t i = 0; i < width; ++i) mapping[columns[py::int_(i)]] = row[py::int_(i)];
            values.append(mapping);
        }
        self.attr("vega_values") = values;
        // The preset is appended to the path, so it must be text here. Example:
        // "tarn_files/prototype_" and "prototype_entanglement" give
        // "tarn_files/prototype_prototype_entanglement.json".
        py::object file_name = py::str("{}.json").format(py::object(self.attr("path")) + preset);
        // The `default` hook turns numpy numbers, which `json` cannot write by itself, into plain
        // numbers.
        py::object text = tarn::import_cached("json").attr("dumps")(
            values, "default"_a = tarn::json_numpy_default(tarn::here.name(), "TarnData.__init__.<locals>.default"));
        // The `with` block closes the temporary file inside the write step, so its text is flushed
        // before the rename puts it in place.
        write_replacing(file_name, [&](py::handle tmp) {
            // Nothing the block sets is read after it.
            static_cast<void>(
                tarn::with(builtins().attr("open")(tmp, "w"), [&](py::object& file) { file.attr("write")(text); }));
        });

        if (PyUnicode_Check(preset.ptr())) {
            const char* builder = equals_text(preset, "prototype_entanglement") ? "entanglement_chart"
                                : equals_text(preset, "entanglement_matrix")    ? "entanglement_matrix"
                                : equals_text(preset, "entanglement_graph")     ? "entanglement_graph"
                                                                                : nullptr;
            // An unknown preset writes the JSON file but sets no `data`.
            if (builder) self.attr("data") = tarn::here(builder)(values);
        }
    }
    // The priority is set last, after any file has been written.
    self.attr("priority") = a["priority"];
    return py::none();
}

py::object tarn_data_to_wandb(const tarn::Args& a) {
    py::object self = a["self"];
    // Chart records have no table form here.
    if (equals_text(self.attr("content_type"), "VEGA")) return py::none();
    py::object columns = self.attr("columns"), rows = self.attr("rows");
    if (columns.is_none() || rows.is_none()) return py::none();
    py::list data;
    // Each row is copied into its own list for `wandb.Table`.
    for (py::handle row : rows) data.append(py::list(py::reinterpret_borrow<py::object>(row)));
    return tarn::here("wandb").attr("Table")("columns"_a = columns, "data"_a = data);
}

}  // namespace

TARN_MODULE(journal, m) {
    // Constructor arguments, shown by each class and by its initialiser (and by
    // Logger.update, which takes the same ones).
    const std::string logger_args = R"doc(Args:
    config: the run configuration. Read: `config.user_config.tarn_logging`,
        `config.user_config.tarn_api_key` (text or None; a key containing the verbosity
        marker lifts the cap of 2 on the journal's verbosity),
        `config.user_config.verbose` (the user's level, 0 to 4),
        `config.vision_config.class_list` (the output-class labels) and, with
        `base_classes`, `config.vision_config.target_classes` (class indices per target
        of the run settings).
    target_mask: an iterable of rows, one per item (per target class in saliency), each
        with one 0/1 entry per model class, e.g. an array of shape (items, classes); the
        positions equal to 1 are the item's target classes.
    objectives: the run's objective functions; only their names are kept (the second
        word of each one's text form).
    transforms: the run's transforms; their text forms are kept.
    base_classes: None, or the base classes of an isolation run.
    base_class_ix: with `base_classes`, the index of the base class among the labels of
        `config.vision_config.target_classes`; for a "sample_isolation" run without base
        classes, the value whose text names the sample; otherwise not read.
    type: the run type: "prototype", "baseline", "isolation", "sample_isolation" or
        any other text; it names the files ("tarn_files/<type>_...") and the step keys.
)doc";
    const std::string tarn_file_args = R"doc(Args:
    channel_ix: channel axis of the batched input the image comes from: 1 (or -3) for
        channels-first pixels (channels, height, width), 3 (or -1) for channels-last
        ones (height, width, channels); a value counts as the number it equals (3.0,
        np.array(3.0) and a 0-d tensor of 3 as 3, True as 1). Not kept.
    content_type: "IMAGE" for an image; any other value only stores the arguments.
    path: where the image is written (the journal passes ".png" names under
        "tarn_files/"); kept as `path`, "" when not non-empty text.
    pixels: the image as a numpy array of 3 axes (or 4 with a batch axis of length 1).
    caption: text shown with the image.
    priority: ordering weight passed on to the job-event service.
)doc";
    const std::string tarn_data_args = R"doc(Args:
    content_type: "WANDB_TABLE" for a table, "VEGA" for chart data; other values are
        stored and treated as a table.
    path: file-name prefix of a "VEGA" record's JSON file (the journal passes
        "tarn_files/<type>_").
    columns: list of column names, one per cell of a row.
    rows: two-axis numpy array of cells, one row per table row; required in practice
        (converted with `tolist()`).
    vega_preset: "prototype_entanglement", "entanglement_matrix" or
        "entanglement_graph" (chart builder and rest of the file name), or None.
    priority: ordering weight passed on to the job-event service.
)doc";
    m.doc() = R"doc(The run journal of prototype generation and saliency.

`Logger` names a run, writes the images of its logged steps as PNG files under
"tarn_files/", builds the step records and the final result tables, and hands every logged
step to its sink: nothing, the job-event client (`TarnLogger`, when
`config.user_config.tarn_logging` is true) or Weights & Biases (when
`config.user_config.wandb_api_key` is set, with the job-event client in front when both are
on). `TarnFile` is the record of one image, `TarnData` that of one table or chart.
`generator` builds or re-targets a `Logger` and returns it; the driver then reads
`get_table()` and calls `finish()`. Importing the module sets numpy's print threshold to
infinity for the process. The fields of the run configuration read are listed on
`Logger.__init__` and on each method.
)doc";

    // Imported here so the module lookups made later by the methods find them in the cache.
    tarn::import_cached("copy");
    tarn::import_cached("os");
    tarn::import_cached("json");
    // These module attributes are what the methods reach through `tarn::here` by name at call
    // time.
    m.attr("Image") = tarn::import_cached("PIL.Image");
    m.attr("wandb") = tarn::import_cached("wandb");
    m.attr("TarnLogger") = tarn::import_cached("tarn_ox.common_utils.courier").attr("TarnLogger");
    py::handle utils = tarn::import_cached("tarn_ox.common_utils.utils");
    for (const char* name : {"get_labels", "normalise", "calc_entanglement"}) m.attr(name) = utils.attr(name);
    py::handle charts = tarn::import_cached("tarn_ox.vision.plot_specs");
    for (const char* name : {"entanglement_chart", "entanglement_matrix", "entanglement_graph"}) {
        m.attr(name) = charts.attr(name);
    }
    py::handle np = tarn::import_cached("numpy");
    m.attr("np") = np;
    m.attr("log") = tarn::import_cached("tarn_ox.common_utils.console").attr("log");
    // An infinite threshold makes numpy print whole arrays instead of a summary, for every array
    // printed in the process.
    np.attr("set_printoptions")("threshold"_a = py::float_(INFINITY));

    // `update` and `__init__` share this parameter list, so a driver can re-target a Logger with
    // the same arguments it was built with.
    const std::vector<tarn::Param> run_params = {"self", "config", "target_mask", "objectives", "transforms",
                                                 "base_classes", "base_class_ix", "type"};
    tarn::ClassBuilder(
        m, "Logger",
        (R"doc(The run journal: files, step records, result tables and logging sinks of a series of runs.

Built with the seven arguments below (`__init__` also reads the remote-logging and Weights &
Biases fields of `config.user_config` and snapshots `config.vision_config`); `update`
re-targets it for the next run of the series (the remote job and the Weights & Biases run
go on). The journal's verbosity (`verbose`) is the user's level capped at 2 (unless the
API key carries the marker), and 0 for "baseline" runs below 3.

)doc" + logger_args).c_str())
        .method("update", run_params, logger_update,
                (R"doc(Re-target the journal for the next run: labels, names, verbosity and file prefix.

Creates the folder "tarn_files/" when missing. Keeps `vision_config`, the sink, the
remote job and the Weights & Biases run.

)doc" + logger_args).c_str())
        .method("__init__", run_params, logger_init,
                (R"doc(Name the run, snapshot its configuration and start the logging that is enabled.

The snapshot is every attribute of `config.vision_config` (API keys removed) plus the
objective and transform names, the labels, the type,
`config.user_config.project_name` and `config.user_config.verbose`. When
`config.user_config.tarn_logging` is true a `TarnLogger` is started with
`config.user_config.tarn_api_key` and `config.user_config.tarn_org_slug`; when
`config.user_config.wandb_api_key` is not None, `wandb.init` runs with entity
`config.user_config.wandb_entity` and project `config.vision_config.project_name`.

)doc" + logger_args).c_str())
        .method("step_log", {"self", "step", "logits", "probs", "losses", "lrs", {"return_log", py::bool_(false)}},
                logger_step_log, R"doc(Build one step's records; return them or hand them to the sink.

Keys begin with "<base label>_<type>". From journal verbosity 2 on: mean probability,
mean logit (over the target's classes) and learning rate per target label (empty for
"baseline" runs); from 3: the loss of every objective and the mean loss per target; at 4:
every output class's logit and probability per target, named by
`config.vision_config.class_list` (or by `config.class_list` when the configuration
itself has one).

Args:
    step: the step number, passed to the sink unchanged.
    logits: array-like of shape (targets, classes), one row per target-mask row; torch
        tensors and numpy arrays both work.
    probs: probabilities, the same shape.
    losses: array of shape (objectives, targets), or None (read from verbosity 3 on).
    lrs: one learning rate per target.
    return_log: when true, return the records instead of calling the sink.

Returns:
    The dictionary of records when `return_log` is true, else None (the sink got
    `(step, records, {})`).
)doc")
        .method("verbose_log",
                {"self", "step", "logits", "probs", "losses", "lrs", "transformed_input", "post_proc",
                 "post_proc_alpha_collapsed", "orig_logits", {"final", py::bool_(false)}},
                logger_verbose_log, R"doc(Log one step with its images (and, at the end of a run, its result table).

Does nothing at journal verbosity 0 or below. Every image item becomes a `TarnFile` written as
"tarn_files/<type>_<step>_<item>_<infix><label>[suffix].png", captioned with its target
labels and mean probability. Image items have three axes: channels first when
`config.vision_config.channel_ix` names axis 1 of a batch (1, 1.0, True or -3), channels
last when it names axis 3 (3, 3.0, np.array(3.0) or -1); the alpha picture is the last
entry of that axis.
The isolations' images are channels first, and are written so whatever `channel_ix`
says. Reads `config.vision_config.class_list`, `config.vision_config.channel_ix` (not
for an isolation's images) and `config.vision_config.use_alpha`; with `final` true (not for "baseline") the run's result
table is built here, reading `config.vision_config.target_class_ix` (one class index per
target) for a "prototype" run.

Args:
    step: the step number.
    logits: array of shape (targets, classes).
    probs: probabilities, the same shape.
    losses: array of shape (objectives, targets), or None; passed to `step_log`.
    lrs: one learning rate per target; passed to `step_log`.
    transformed_input: batch of model inputs, one item per target along the first axis
        (logged from verbosity 3 on).
    post_proc: batch of post-processed best inputs, one item per target (always logged;
        with `use_alpha` also their alpha channel).
    post_proc_alpha_collapsed: batch of inputs composited by their alpha channel (logged
        from verbosity 3 on with `use_alpha`).
    orig_logits: starting logits of shape (targets, classes); read by the final table.
    final: true for the closing call of a run.
)doc")
        .method("get_table", {"self"}, logger_get_table,
                R"doc(The result table of the current run type, image records replaced by their paths.

Takes no arguments.

Returns:
    A pair (column names, table): for "prototype" and "isolation" runs the columns
    output_class, target_class, logits, probs, entanglement and input (the image path),
    one row per target and output class; for "sample_isolation" runs output_class, logits,
    probs and input, one row per target. (None, None) for any other run type or before a
    final step has built a table. A class's entanglement is how far its logit moved over
    the run relative to the class that rose most (`calc_entanglement`): 1 for the target
    when it rose most, whether or not it became the top class; near 1 for a class that
    rose with it, 0 for one that did not move, below 0 for one that fell.
)doc")
        .method("finish", {"self"}, logger_finish, R"doc(End the remote job and the Weights & Biases run.

With remote logging on (`tarn_logging`), waits for the job-event client's tasks and calls
its `finish`; when `config.user_config.wandb_api_key` is not None, calls `wandb.finish`
(also when the client's finish fails, before its error is raised). Takes no arguments.

Raises:
    LoggingError: the service refused the last batch of step records.
    Exception: "Failed to end job: ..." when the service refused the job end.
)doc")
        .finish();

    // TarnFile's default priority is 1, TarnData's below is 3; both are only stored and passed on.
    tarn::ClassBuilder(m, "TarnFile", (R"doc(One logged image, written as an image file when the record is built.

)doc" + tarn_file_args).c_str())
        .method("__init__",
                {"self", "channel_ix", "content_type", {"path", py::none()}, {"pixels", py::none()},
                 {"caption", py::str("")}, {"priority", py::int_(1)}},
                tarn_file_init,
                (R"doc(Build the record; for an "IMAGE" record, write the image file at once.

The pixels are made displayable: a 4-axis array loses its batch axis (one item assumed),
channels-first pixels are moved channels last, more than four channels are cut to four
(the last one becomes alpha), colour and alpha are each min-max normalised (an all-zero
alpha becomes opaque) and one channel becomes a grey image; the file is written as 8-bit.

)doc" + tarn_file_args).c_str())
        .method("to_wandb_image", {"self"}, tarn_file_to_wandb_image, R"doc(The record as a Weights & Biases image.

Takes no arguments. Grey and grey-plus-alpha pixels are widened to RGB and RGBA first.

Returns:
    A `wandb.Image` with the record's caption, or None when `content_type` is not "IMAGE".
)doc")
        .finish();

    // "VEGA" records write their JSON file in the constructor, in the same temporary-then-rename
    // way as the images.
    tarn::ClassBuilder(m, "TarnData", (R"doc(One table or chart; chart data is also written as a JSON file.

)doc" + tarn_data_args).c_str())
        .method("__init__",
                {"self", "content_type", {"path", py::none()}, {"columns", py::none()}, {"rows", py::none()},
                 {"vega_preset", py::none()}, {"priority", py::int_(3)}},
                tarn_data_init,
                (R"doc(Build the record; a "VEGA" record writes its rows as a JSON file.

A "VEGA" record keeps `vega_values` (one mapping per row, column name to cell), writes
them as "<path><vega_preset>.json" (numpy numbers as plain numbers) and, for a known
preset, keeps the chart builder's JSON text as `data`.

)doc" + tarn_data_args).c_str())
        .method("to_wandb", {"self"}, tarn_data_to_wandb, R"doc(The record as a Weights & Biases table.

Takes no arguments.

Returns:
    A `wandb.Table` of the columns and rows, or None for a "VEGA" record or one without
    columns or rows.
)doc")
        .method("to_st", {"self", "entity", "project"}, [](const tarn::Args&) -> py::object { return py::none(); },
                R"doc(Reserved: does nothing.

Args:
    entity: a workspace name; not used.
    project: a project name; not used.

Returns:
    None.
)doc")
        .finish();
}
