// The Python class Fenlo: a compiled model of any semiring, behind its own mutex.
#include "python_api/classes.hpp"
#include "python_api/holder.hpp"
#include "python_api/interruptible.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/cancellation.hpp"
#include "common/memory.hpp"
#include "common/progress.hpp"
#include "language/compile.hpp"
#include "language/diagnostics.hpp"
#include "language/program_file.hpp"
#include "model/model.hpp"

namespace fenlo::py {
namespace {

// Set by make_fenlo_type through make_type. compile and load wrap their new models as instances of
// this type, so the type must be made before either of them runs.
PyTypeObject* g_fenlo_type = nullptr;

// A ModelWarning for one diagnostic: its located message, with the attributes kind, line,
// column and statement.
Ref diagnostic_to_py(const Diagnostic& diagnostic) {
  // Calls the ModelWarning type with the located message as its one argument, so the result is a
  // warning instance whose str() is that message. The four attributes are attached afterwards as
  // plain instance attributes.
  Ref message = text_to_py(located_message(diagnostic.location, diagnostic.message));
  Ref warning = Ref::steal(PyObject_CallOneArg(model_warning_type(), message.get()));
  if (!warning) throw PyErrorSet{};
  Ref kind = text_to_py(diagnostic_kind_name(diagnostic.kind));
  Ref line = Ref::steal(PyLong_FromSize_t(diagnostic.location.line));
  Ref column = Ref::steal(PyLong_FromSize_t(diagnostic.location.column));
  Ref statement = text_to_py(diagnostic.location.text);
  // If any conversion or attribute assignment fails, a Python error is already set, and PyErrorSet
  // carries it out through the surrounding guarded call. The half-built warning is released by its
  // Ref.
  if (!line || !column || PyObject_SetAttrString(warning.get(), "kind", kind.get()) < 0 ||
      PyObject_SetAttrString(warning.get(), "line", line.get()) < 0 ||
      PyObject_SetAttrString(warning.get(), "column", column.get()) < 0 ||
      PyObject_SetAttrString(warning.get(), "statement", statement.get()) < 0) {
    throw PyErrorSet{};
  }
  // A new reference owned by the returned Ref. The caller either issues it through the warnings
  // machinery or puts it in a list.
  return warning;
}

// Issues every diagnostic through the warnings module, attributed to the model text's line.
// A filter that turns warnings into errors raises the first.
void warn_about(const std::vector<Diagnostic>& diagnostics) {
  // Returns early so that no filename object is created when the model text produced no
  // diagnostics.
  if (diagnostics.empty()) return;
  // Every warning reports the same pseudo-filename, so warning filters that match on the module or
  // filename treat all model diagnostics alike. The diagnostic's own line number is passed
  // separately as the line.
  Ref filename = text_to_py("<model>");
  for (const Diagnostic& diagnostic : diagnostics) {
    Ref warning = diagnostic_to_py(diagnostic);
    // The message is already a ModelWarning instance, so the warnings module takes its category
    // from the instance. A result below zero means a filter escalated the warning to an exception
    // (or issuing it failed), and the loop stops at that diagnostic without issuing the rest.
    if (PyErr_WarnExplicitObject(model_warning_type(), warning.get(), filename.get(), int(diagnostic.location.line),
                                 nullptr, nullptr) < 0) {
      throw PyErrorSet{};
    }
  }
}

// A model text read and diagnosed, on a worker as compilations run (Ctrl-C, exit).
ParsedModel parse_interruptibly(const std::string& text, const char* activity) {
  // The worker lambda captures these by reference. They stay valid because run_interruptibly
  // returns the lambda's result, so they outlive the parse. Each parse gets its own pair, not
  // shared with any compile.
  Cancellation cancellation;
  Progress progress;
  return run_interruptibly(cancellation, progress, activity, [&] { return parse_model(text, &cancellation, &progress); });
}

// Static method: it takes the model text as its only argument, which is required and may be
// positional. It reuses the compile path's parse, but returns the warnings as objects instead of
// issuing them.
PyObject* fenlo_check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("check", 1, kAllPositional, "model"), args, nargs, kwnames);
    const std::string text = to_text(a[0], "model");
    const std::vector<Diagnostic> diagnostics = parse_interruptibly(text, "checking").diagnostics;
    // The list is created at its final size, and PyList_SET_ITEM steals each reference. If
    // diagnostic_to_py throws partway, the remaining slots are still NULL, which list deallocation
    // tolerates when the Ref drops it.
    Ref list = Ref::steal(PyList_New(Py_ssize_t(diagnostics.size())));
    if (!list) throw PyErrorSet{};
    for (std::size_t i = 0; i < diagnostics.size(); ++i)
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), diagnostic_to_py(diagnostics[i]).release());
    return list.release();
  });
}

// Static method: it reads and checks every option, parses and diagnoses the text, then compiles
// and builds the running model on a worker. The result is wrapped as a new Fenlo object that owns
// the model behind a mutex (Guarded).
PyObject* fenlo_compile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "compile", 1, 6, "model", "value_size", "verbose", "semiring", "update_threshold", "max_models",
        "method", "strict", "vtree");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const std::string model = to_text(a[0], "model");
    // Arguments not given arrive as null slots and take the defaults shown in the method's
    // docstring. For example, a call with only a model gives value_size 1, no verbose output,
    // update_threshold 1e-3 and method "models".
    const std::uint64_t value_size = a[1] ? to_count(a[1], "value_size") : 1;
    const bool verbose = a[2] ? to_flag(a[2], "verbose") : false;
    const std::optional<std::string> semiring = to_optional_text(a[3], "semiring");
    const double update_threshold = a[4] ? to_float(a[4], "update_threshold") : 1e-3;
    std::optional<std::size_t> max_models;
    // max_models and vtree accept an explicit None as well as omission, meaning no limit or no
    // chosen vtree. Every other option treats only a missing slot as the default.
    if (a[5] != nullptr && a[5] != Py_None) max_models = to_count(a[5], "max_models");
    const std::string method_name = a[6] ? to_text(a[6], "method") : "models";
    const bool strict = a[7] ? to_flag(a[7], "strict") : false;
    std::optional<VtreeKind> vtree;
    if (a[8] != nullptr && a[8] != Py_None) vtree = take(vtree_from_name(to_text(a[8], "vtree")));
    // The method name is validated after vtree but still before any parsing, so a bad option name
    // raises before the possibly long parse runs.
    const CompileMethod method = take(compile_method_from_name(method_name));

    // parsed is moved into compile later, so its diagnostics are copied out first. They are still
    // needed for strict mode, for the warnings and for attaching statements to a compile error.
    ParsedModel parsed = parse_interruptibly(model, "compiling");
    const std::vector<Diagnostic> diagnostics = parsed.diagnostics;
    // In strict mode any diagnostic at all raises one UserError that combines all of them, and
    // nothing is compiled. Otherwise all diagnostics are issued as warnings. A filter that makes
    // them errors also stops the compile here, before any compiling work starts.
    if (strict && !diagnostics.empty()) throw UserError{diagnostics_error(diagnostics)};
    warn_about(diagnostics);

    // The semiring name is resolved before the worker starts, so a bad name fails without
    // compiling.
    const SemiringTag tag = semiring_tag(semiring);
    Cancellation cancellation;
    Progress progress;
    CompileOptions options{.verbose = verbose,
                           .max_models = max_models,
                           .method = method,
                           .vtree = vtree,
                           .cancellation = &cancellation,
                           .progress = &progress};
    // The option check runs on the worker inside the interruptible run, whereas load checks its
    // options before doing any work. Either way, an invalid value_size or update_threshold raises
    // as a UserError through take.
    ModelHandle handle = run_interruptibly(cancellation, progress, "compiling", [&] {
      take(check_model_options(tag, value_size, update_threshold));
      // Chooses the plan flavour that the selected semiring needs, from whether its pairs sum to
      // one. Only that one flavour is compiled (a span of one element); save compiles the other
      // flavour later.
      const PlanFlavour flavour =
          with_semiring(tag, []<class S>(std::type_identity<S>) { return plan_flavour(S::pair_sums_to_one); });
      Result<Program> program = compile(std::move(parsed), options, std::span(&flavour, 1));
      // A compile failure carries the parse diagnostics along with it, so the raised error can
      // point to the statements involved.
      if (!program) throw UserError{with_statement_diagnostics(program.error(), diagnostics)};
      Result<std::unique_ptr<Model>> running = make_model(std::move(program).value(), tag, value_size, update_threshold);
      if (!running) throw UserError{running.error()};
      return std::make_shared<Guarded<std::unique_ptr<Model>>>(std::move(running).value());
    });
    // The FenloObject takes the shared handle; other objects that copy the handle, such as
    // circuits, keep the model alive after this wrapper is gone.
    return wrap(g_fenlo_type, FenloObject(std::move(handle))).release();
  });
}

// The path an argument names: a str or an os.PathLike giving one.
std::string to_path(PyObject* object, const char* name) {
  // PyOS_FSPath accepts a str, bytes or os.PathLike. Bytes results are rejected here, so a bytes
  // path or a PathLike that returns bytes raises a TypeError with the argument's name.
  Ref path = Ref::steal(PyOS_FSPath(object));
  if (!path) throw PyErrorSet{};
  if (!PyUnicode_Check(path.get()))
    raise(PyExc_TypeError, std::string(name) + " must be a str or an os.PathLike giving one");
  return to_text(path.get(), name);
}

// Writes the program with the parameters' current values; the plan of the semirings of the
// other flavour is compiled first, on a worker as compilations run.
PyObject* fenlo_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The program is copied out under the model's lock. Completing its plans and writing the file
  // then work on that copy, so the model is not locked while the file is written. The worker
  // lambda returns 0 only so that run_interruptibly has a value to return.
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("save", 1, kAllPositional, "path"), args, nargs, kwnames);
    const std::string path = to_path(a[0], "path");
    Program program = with_model(self, [](Model& model) { return model.current_program(); });
    Cancellation cancellation;
    Progress progress;
    run_interruptibly(cancellation, progress, "saving", [&] {
      take(complete_plans(program, &cancellation, &progress));
      take(save_program(program, path));
      return 0;
    });
    Py_RETURN_NONE;
  });
}

// Static method: every argument after the path is keyword-only (signature 1 required, 1
// positional). The same defaults as compile apply to value_size and update_threshold.
PyObject* fenlo_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "load", 1, 1, "path", "semiring", "value_size", "update_threshold");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const std::string path = to_path(a[0], "path");
    const std::optional<std::string> semiring = to_optional_text(a[1], "semiring");
    const std::uint64_t value_size = a[2] ? to_count(a[2], "value_size") : 1;
    const double update_threshold = a[3] ? to_float(a[3], "update_threshold") : 1e-3;
    const SemiringTag tag = semiring_tag(semiring);
    // The options are checked before the file is opened, so a bad value_size or update_threshold
    // raises without reading anything.
    take(check_model_options(tag, value_size, update_threshold));
    // Reading the file and building the model run with the interpreter lock released, but without
    // a Cancellation, so they cannot be cut short by Ctrl-C. FENLO_ASSIGN_OR_RETURN passes either
    // step's error out as the Result, and take raises it.
    ModelHandle handle = take(without_gil([&]() -> Result<ModelHandle> {
      FENLO_ASSIGN_OR_RETURN(Program program, load_program(path));
      FENLO_ASSIGN_OR_RETURN(std::unique_ptr<Model> running,
                             make_model(std::move(program), tag, value_size, update_threshold));
      return std::make_shared<Guarded<std::unique_ptr<Model>>>(std::move(running));
    }));
    return wrap(g_fenlo_type, FenloObject(std::move(handle))).release();
  });
}

// Waits, with the interpreter lock released, until the readers have applied every message
// posted before the call; every 50 ms the lock is taken to run signal handlers (Ctrl-C).
PyObject* fenlo_flush(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Takes an optional timeout, which may be positional. A missing timeout and an explicit None
    // both mean no limit.
    const auto a = parse_args(signature("flush", 0, kAllPositional, "timeout"), args, nargs, kwnames);
    using Clock = std::chrono::steady_clock;
    std::optional<double> timeout;
    if (a[0] != nullptr && a[0] != Py_None) {
      timeout = to_float(a[0], "timeout");
      // The negated comparison also rejects NaN, since every comparison with NaN is false.
      if (!(*timeout >= 0.0)) raise(PyExc_ValueError, "timeout must be a non-negative number of seconds or None");
      // Dropping huge timeouts keeps the conversion below from overflowing. With nanosecond ticks,
      // for example, 1e10 s would be 1e19 ticks, which is more than a signed 64-bit count holds.
      if (*timeout > 1e9) timeout.reset();  // longer than any wait can be: no limit
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        timeout ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout))
                : Clock::time_point::max();
    // The marks are taken once, under the model's lock, so only messages posted before this point
    // are waited for. A model in a forked process refuses with a Runtime error, because its
    // readers do not run there.
    std::vector<SignalMark> marks = take(with_model(self, [](auto& model) -> Result<std::vector<SignalMark>> {
      if (model.forked()) return Error{ErrorKind::Runtime, kForkedModelMessage};
      return model.sent_marks();
    }));
    for (;;) {
      // Each wait lasts at most 50 ms, or less if the deadline comes sooner. Between waits the
      // lock is taken back and PyErr_CheckSignals runs, so a KeyboardInterrupt raises from here.
      const Clock::time_point until = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
      if (without_gil([&] { return wait_handled(marks, until); })) break;
      if (PyErr_CheckSignals() < 0) throw PyErrorSet{};
      // The deadline is tested only after a wait that did not finish. So timeout=0 still makes one
      // immediate check: it returns if the readers are already done and raises TimeoutError
      // otherwise.
      if (timeout && Clock::now() >= deadline) {
        char seconds[32];
        // %g prints the timeout compactly, for example 2.5 as "2.5" and 10.0 as "10", so the
        // message shows what the caller passed.
        std::snprintf(seconds, sizeof seconds, "%g", *timeout);
        raise(PyExc_TimeoutError,
              std::string("flush timed out after ") + seconds + " s: the readers have not applied every message yet");
      }
    }
    Py_RETURN_NONE;
  });
}

// "<fenlo.Fenlo LogProb, value_size 1: 3 sources, 1 target ('/alarm'), 9 leaves>"
PyObject* fenlo_repr(PyObject* self) {
  // The summary text comes from the model under its lock and is placed inside the angle-bracket
  // form shown above.
  return guarded([&]() -> PyObject* {
    const std::string summary = with_model(self, [](auto& model) { return model.summary(); });
    return text_to_py("<fenlo.Fenlo " + summary + ">").release();
  });
}

// Reaches the Guarded handle directly rather than through with_model. The returned circuit variant
// is wrapped as a ReactiveCircuit object that refers to the same running model.
PyObject* fenlo_get_reactive_circuit(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Only a handle is copied, so the interpreter lock is kept.
    RCVariant circuit = value_of<FenloObject>(self).model->with([](std::unique_ptr<Model>& model) { return model->circuit(); });
    return wrap_circuit(std::move(circuit)).release();
  });
}

// All three arguments are required and may be positional. receiver_idx must convert as an index,
// and an error Result from the model (for example an unknown channel) raises through take.
PyObject* fenlo_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "read", 3, kAllPositional, "receiver_idx", "channel", "invert");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const std::uint32_t receiver_idx = to_index(a[0], "receiver_idx");
    const std::string channel = to_text(a[1], "channel");
    const bool invert = to_flag(a[2], "invert");
    take(with_model(self, [&](auto& model) { return model.read(receiver_idx, channel, invert); }));
    Py_RETURN_NONE;
  });
}

// The model decides the writer's kind from the channel. typed_writer_to_py turns that into the
// matching Python writer object.
PyObject* fenlo_make_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("make_writer", 1, kAllPositional, "channel"), args, nargs, kwnames);
    const std::string channel = to_text(a[0], "channel");
    TypedWriter writer = take(with_model(self, [&](auto& model) { return model.make_writer(channel); }));
    return typed_writer_to_py(std::move(writer)).release();
  });
}

// The same as make_writer, except that the source is looked up by its atom name instead of its
// channel.
PyObject* fenlo_make_writer_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("make_writer_for", 1, kAllPositional, "source_name"), args, nargs, kwnames);
    const std::string source_name = to_text(a[0], "source_name");
    TypedWriter writer =
        take(with_model(self, [&](auto& model) { return model.make_writer_for(source_name); }));
    return typed_writer_to_py(std::move(writer)).release();
  });
}

// A categorical writer is first wrapped into a TypedWriter, so it goes through the same conversion
// to Python as the other writer kinds.
PyObject* fenlo_make_categorical_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "make_categorical_writer", 1, kAllPositional, "channel");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const std::string channel = to_text(a[0], "channel");
    CategoricalWriter writer =
        take(with_model(self, [&](auto& model) { return model.make_categorical_writer(channel); }));
    return typed_writer_to_py(TypedWriter(std::move(writer))).release();
  });
}

// frequency is passed to the model unchecked. The model returns a ValueHolder, which is exposed as
// a SharedVector object.
PyObject* fenlo_make_timed_writer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "make_timed_writer", 2, kAllPositional, "channel", "frequency");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const std::string channel = to_text(a[0], "channel");
    const double frequency = to_float(a[1], "frequency");
    ValueHolder holder = take(with_model(self, [&](auto& model) { return model.make_timed_writer(channel, frequency); }));
    return wrap_shared_vector(std::move(holder)).release();
  });
}

// Joins every timed writer thread under the model's mutex; the threads never take it.
PyObject* fenlo_stop_timed_writers(PyObject* self, PyObject*) {
  // Errors from the model, such as a closed or forked state, raise through take. On success it
  // returns None.
  return guarded([&]() -> PyObject* {
    take(with_model(self, [](auto& model) { return model.stop_timed_writers(); }));
    Py_RETURN_NONE;
  });
}

// Leaf names, copied out under the model's lock and returned as a list of str.
PyObject* fenlo_get_names(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const std::vector<std::string> names = with_model(self, [](auto& model) { return model.leaf_names(); });
    return text_list_to_py(names).release();
  });
}

// One frequency per leaf, converted into a single array.
PyObject* fenlo_get_frequencies(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const Vector frequencies = with_model(self, [](auto& model) { return model.leaf_frequencies(); });
    return vector_to_pyarray(frequencies).release();
  });
}

// One array per leaf. The list is built at full size, and each slot's reference is stolen by
// PyList_SET_ITEM.
PyObject* fenlo_get_values(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const std::vector<Vector> values = with_model(self, [](auto& model) { return model.leaf_values(); });
    Ref list = Ref::steal(PyList_New(Py_ssize_t(values.size())));
    if (!list) throw PyErrorSet{};
    for (std::size_t i = 0; i < values.size(); ++i)
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), vector_to_pyarray(values[i]).release());
    return list.release();
  });
}

// Shared by source_gradients and source_gradients_for. They differ only in the method name and the
// name of the second parameter, which appear in argument errors, and the model's source_gradients
// resolves the name.
PyObject* fenlo_source_gradients_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                     const char* method, const char* name_parameter) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature(method, 2, kAllPositional, "gradients", name_parameter), args, nargs, kwnames);
    // gradients must be a dict of floats; the model returns the entries that belong to the named
    // source.
    const GradientMap gradients = to_float_dict(a[0], "gradients");
    const std::string name = to_text(a[1], name_parameter);
    const GradientMap found =
        take(with_model(self, [&](auto& model) { return model.source_gradients(gradients, name); }));
    return float_dict_to_py(found).release();
  });
}

PyObject* fenlo_source_gradients_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fenlo_source_gradients_impl(self, args, nargs, kwnames, "source_gradients_for", "atom_name");
}

PyObject* fenlo_source_gradients(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return fenlo_source_gradients_impl(self, args, nargs, kwnames, "source_gradients", "channel");
}

// Returns a dict that maps each group key to a list of leaf names. set_item reports any insertion
// failure by throwing.
PyObject* fenlo_get_parameter_groups(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto groups = with_model(self, [](auto& model) { return model.parameter_groups(); });
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) throw PyErrorSet{};
    for (const auto& [key, names] : groups) set_item(dict.get(), key, text_list_to_py(names).get());
    return dict.release();
  });
}

// All five arguments are required. parameters can therefore never be missing, only None, and None
// is passed to the model as an empty optional instead of a list of names.
PyObject* fenlo_fit_parameters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "fit_parameters", 5, kAllPositional, "gradients", "lr", "loss", "parameters", "timestamp");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    const GradientMap gradients = to_float_dict(a[0], "gradients");
    const double lr = to_float(a[1], "lr");
    const double loss = to_float(a[2], "loss");
    std::optional<std::vector<std::string>> parameters;
    if (a[3] != Py_None) parameters = to_text_list(a[3], "parameters");
    const double timestamp = to_float(a[4], "timestamp");
    take(with_model(self, [&](auto& model) {
      return model.fit_parameters(gradients, lr, loss, parameters, timestamp);
    }));
    Py_RETURN_NONE;
  });
}

// The model's fenlo._live.Live, made with its inbox on first use.
PyObject* live_of(PyObject* self) {
  // Creates the inbox and the Python Live object the first time the model is subscribed to or
  // watched. Later calls return the same object as a borrowed reference owned by the FenloObject.
  FenloObject& object = value_of<FenloObject>(self);
  if (!object.live) {
    auto inbox = std::make_shared<ChangeInbox>();
    Ref inbox_object = wrap_inbox(inbox);
    Ref module = Ref::steal(PyImport_ImportModule("fenlo._live"));
    if (!module) throw PyErrorSet{};
    Ref live = Ref::steal(PyObject_CallMethod(module.get(), "Live", "O", inbox_object.get()));
    if (!live) throw PyErrorSet{};
    // Importing the module and calling Live can run Python code that lets another thread in. The
    // second test keeps whichever Live was stored first, and this call's inbox and Live are
    // dropped.
    if (!object.live) {  // the import may have let another thread in
      object.inbox = std::move(inbox);
      object.live = std::move(live);
    }
  }
  return object.live.get();
}

// Subscribes the inbox under a new id after `add(id)` has readied the Python side for it
// (so that not even the first change can arrive unclaimed); returns what `add` returned.
template <class Add>
PyObject* subscribe_to_inbox(PyObject* self, std::vector<std::string> channels, double min_change, Add&& add) {
  // The Ref holds a reference to Live for this call, so a concurrent close or reassignment cannot
  // free it while add and forget are called.
  Ref live = Ref::borrow(live_of(self));
  FenloObject& object = value_of<FenloObject>(self);
  std::shared_ptr<ChangeInbox> inbox = object.inbox;
  // Each subscription gets a fresh id from the inbox. The same id names the Python-side entry
  // (add, forget) and the listener that the model calls.
  const std::uint64_t id = inbox->next_id();
  Ref id_object = Ref::steal(PyLong_FromUnsignedLongLong(id));
  if (!id_object) throw PyErrorSet{};
  Ref handle = add(live.get(), id_object.get());
  if (!handle) throw PyErrorSet{};
  // The subscription is made only after add succeeded. If the model refuses it, forget removes the
  // entry add created before the model's error is raised. A failing forget raises its own error
  // instead of that one.
  Result<Subscription> subscribed = with_model(self, [&](auto& model) {
    return model.subscribe(std::move(channels), min_change, inbox->listener(id));
  });
  if (!subscribed) {
    Ref forgotten = Ref::steal(PyObject_CallMethod(live.get(), "forget", "O", id_object.get()));
    if (!forgotten) throw PyErrorSet{};
    throw UserError{subscribed.error()};
  }
  // Only a successful subscription is handed to the inbox under its id; the interpreter lock is
  // released while this runs.
  without_gil([&] { inbox->keep(id, std::move(subscribed).value()); });
  return handle.release();
}

// min_change is keyword-only. The callback is checked before any Live object or id is created, so
// a non-callable costs nothing.
PyObject* fenlo_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr auto kSignature = signature(
        "subscribe", 2, 2, "channel", "callback", "min_change");
    const auto a = parse_args(kSignature, args, nargs, kwnames);
    std::string channel = to_text(a[0], "channel");
    if (!PyCallable_Check(a[1])) raise(PyExc_TypeError, "subscribe() argument 'callback' must be callable");
    const double min_change = a[2] ? to_float(a[2], "min_change") : 0.0;
    PyObject* callback = a[1];
    // The one channel becomes a one-element list for the model. The Python side receives the
    // channel and callback through live.add, and the handle that add returns is what subscribe
    // returns.
    return subscribe_to_inbox(self, {channel}, min_change, [&](PyObject* live, PyObject* id) {
      Ref channel_object = text_to_py(channel);
      return Ref::steal(PyObject_CallMethod(live, "add", "OOO", id, channel_object.get(), callback));
    });
  });
}

// channels may be omitted or None. The model is then subscribed with an empty list, which its
// error message describes as every target, so an explicit empty list is rejected so that it cannot
// be taken to mean that.
PyObject* fenlo_changes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = parse_args(signature("changes", 0, kAllPositional, "channels"), args, nargs, kwnames);
    std::vector<std::string> channels;
    if (a[0] != nullptr && a[0] != Py_None) {
      channels = to_text_list(a[0], "channels");
      if (channels.empty()) raise(PyExc_ValueError, "channels must name at least one target (None: every target)");
    }
    // min_change is fixed at 0.0, so every change is delivered. Live.changes returns the
    // asynchronous iterator tied to the id.
    return subscribe_to_inbox(self, std::move(channels), 0.0, [&](PyObject* live, PyObject* id) {
      return Ref::steal(PyObject_CallMethod(live, "changes", "O", id));
    });
  });
}

// Stops everything of the model that runs, then its callback thread (joined unless this is
// that thread).
PyObject* fenlo_close(PyObject* self, PyObject*) {
  // The model's close status is kept rather than raised right away. The Live object is closed
  // first, even when the model's close failed, and only then is the model's error raised.
  return guarded([&]() -> PyObject* {
    const Status stopped = with_model(self, [](auto& model) { return model.close(); });
    FenloObject& object = value_of<FenloObject>(self);
    // A model that was never subscribed to or watched has no Live, so only the model itself is
    // closed.
    if (object.live) {
      Ref live = Ref::borrow(object.live.get());
      Ref closed = Ref::steal(PyObject_CallMethod(live.get(), "close", nullptr));
      if (!closed) throw PyErrorSet{};
    }
    take(stopped);
    Py_RETURN_NONE;
  });
}

// Returns self with a new reference, as a with statement binds it.
PyObject* fenlo_enter(PyObject* self, PyObject*) { return Ref::borrow(self).release(); }

// The three exception arguments are checked for count but otherwise ignored. Returning False lets
// any exception from the with block propagate.
PyObject* fenlo_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    (void)parse_args(signature("__exit__", 3, kAllPositional, "exc_type", "exc_value", "traceback"), args, nargs,
                     kwnames);
    // Reuses close, so leaving a with block behaves like calling close, including raising the
    // model's close error.
    Ref closed = Ref::steal(fenlo_close(self, nullptr));
    if (!closed) throw PyErrorSet{};
    Py_RETURN_FALSE;
  });
}

// compile, check and load are METH_STATIC, so they are called on the class with no instance. The
// other methods act on an existing model. The all-null entry ends the table.
PyMethodDef fenlo_methods[] = {
    {"compile", FENLO_PY_FASTCALL(fenlo_compile), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     FENLO_PY_DOC("compile(model, value_size=1, verbose=False, semiring=None, update_threshold=1e-3, max_models=None, *, method='models', strict=False, vtree=None)")
         "Compiles a Fenlo model string into a runtime instance.\n"
         "\n"
         "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
         "`\"LogProb\"` (default), `\"MaxProduct\"`, `\"Fuzzy\"`, `\"Boolean\"`, `\"ProbGradient\"`,\n"
         "`\"CriticalExplanation\"`."},
    {"get_reactive_circuit", fenlo_get_reactive_circuit, METH_NOARGS, FENLO_PY_DOC("get_reactive_circuit($self)")},
    {"read", FENLO_PY_FASTCALL(fenlo_read), METH_FASTCALL | METH_KEYWORDS, FENLO_PY_DOC("read($self, receiver_idx, channel, invert)")},
    {"make_writer", FENLO_PY_FASTCALL(fenlo_make_writer), METH_FASTCALL | METH_KEYWORDS, FENLO_PY_DOC("make_writer($self, channel)")},
    {"make_writer_for", FENLO_PY_FASTCALL(fenlo_make_writer_for), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("make_writer_for($self, source_name)")},
    {"make_categorical_writer", FENLO_PY_FASTCALL(fenlo_make_categorical_writer), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("make_categorical_writer($self, channel)")},
    {"make_timed_writer", FENLO_PY_FASTCALL(fenlo_make_timed_writer), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("make_timed_writer($self, channel, frequency)")},
    {"stop_timed_writers", fenlo_stop_timed_writers, METH_NOARGS, FENLO_PY_DOC("stop_timed_writers($self)")},
    {"get_names", fenlo_get_names, METH_NOARGS, FENLO_PY_DOC("get_names($self)")},
    {"get_frequencies", fenlo_get_frequencies, METH_NOARGS, FENLO_PY_DOC("get_frequencies($self)")},
    {"get_values", fenlo_get_values, METH_NOARGS, FENLO_PY_DOC("get_values($self)")},
    {"source_gradients_for", FENLO_PY_FASTCALL(fenlo_source_gradients_for), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("source_gradients_for($self, gradients, atom_name)")
         "Returns the gradients for a single source looked up by **atom name**.\n"
         "\n"
         "`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"
         "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n"
         "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"source_gradients", FENLO_PY_FASTCALL(fenlo_source_gradients), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("source_gradients($self, gradients, channel)")
         "Returns the gradients for a single source looked up by **channel name**.\n"
         "\n"
         "`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"
         "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n"
         "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"get_parameter_groups", fenlo_get_parameter_groups, METH_NOARGS,
     FENLO_PY_DOC("get_parameter_groups($self)")
         "Returns the parameter groups discovered during compilation.\n"
         "\n"
         "Each key is `\"{predicate}#{clause_index}\"` and maps to the names of the\n"
         "positive-polarity cause leaves sharing that `P(...)` value."},
    {"fit_parameters", FENLO_PY_FASTCALL(fenlo_fit_parameters), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("fit_parameters($self, gradients, lr, loss, parameters, timestamp)")
         "Applies one gradient-descent step to `P(...)` clause parameters.\n"
         "\n"
         "Aggregates gradients across all groundings of each parameter group,\n"
         "then applies a single shared update so all groundings stay in sync.\n"
         "Source atoms and comparison atoms are never modified.\n"
         "\n"
         "Raises `RuntimeError` if the semiring is not `ProbGradient`."},
    {"check", FENLO_PY_FASTCALL(fenlo_check), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     FENLO_PY_DOC("check(model)")
         "Returns the diagnostics of a model text without compiling it: the `ModelWarning`s\n"
         "that `compile` would issue, in statement order (an empty list for a clean model).\n"
         "\n"
         "A long check logs its progress to the logger \"fenlo\" (level INFO) and can be\n"
         "interrupted with Ctrl-C."},
    {"flush", FENLO_PY_FASTCALL(fenlo_flush), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("flush($self, timeout=None)")
         "Returns once every reader has applied every message posted on the model's\n"
         "channels before the call, so that the next `ReactiveCircuit.update` sees them.\n"
         "(With subscribers, the background update that follows may still be running.)\n"
         "\n"
         "Args:\n"
         "    timeout: the most seconds to wait, or None to wait as long as it takes.\n"
         "\n"
         "Raises:\n"
         "    TimeoutError: the readers have not caught up within `timeout` seconds.\n"
         "    ValueError: a negative or NaN `timeout`.\n"
         "    RuntimeError: in a process forked after the model was compiled, where its\n"
         "        readers do not run."},
    {"subscribe", FENLO_PY_FASTCALL(fenlo_subscribe), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("subscribe($self, channel, callback, *, min_change=0.0)")
         "Calls `callback(channel, value, timestamp)` when the target on `channel` changes.\n"
         "\n"
         "The first call brings the target's current value; later calls come whenever the value\n"
         "has moved by more than `min_change` (in any slot) from the value last passed to this\n"
         "callback. The model updates itself in the background while it has subscriptions, and\n"
         "callbacks run on one thread of the model, one at a time; an exception in a callback is\n"
         "logged (logger \"fenlo\") and the subscription goes on. Returns a handle whose\n"
         "`unsubscribe()` (or `close()`, or leaving a `with` block) ends the subscription."},
    {"changes", FENLO_PY_FASTCALL(fenlo_changes), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("changes($self, channels=None)")
         "An asynchronous iterator of `(channel, value)` for every change of the targets on\n"
         "`channels` (None: every target), starting with their current values.\n"
         "\n"
         "Call it inside a coroutine: `async for channel, value in model.changes(): ...`. It ends\n"
         "when the model is closed; `aclose()` ends it earlier."},
    {"close", fenlo_close, METH_NOARGS,
     FENLO_PY_DOC("close($self)")
         "Stops everything of the model that runs and returns once it has stopped: timed writers,\n"
         "background updates, subscriptions and their callback thread, and the readers (writes\n"
         "made afterwards are dropped). Methods that would feed or watch the model raise\n"
         "`RuntimeError` afterwards; those that read it still work. Closing twice is harmless."},
    {"__enter__", fenlo_enter, METH_NOARGS, FENLO_PY_DOC("__enter__($self)")},
    {"__exit__", FENLO_PY_FASTCALL(fenlo_exit), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("__exit__($self, exc_type, exc_value, traceback)") "Closes the model."},
    {"connect_mqtt", FENLO_PY_FASTCALL(fenlo_connect_mqtt), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("connect_mqtt($self, host, port, *, prefix=None, qos=0, retain=False, client_id=None, timeout=10.0, "
                  "min_change=0.0, username=None, password=None, password_file=None, tls=False, cafile=None, "
                  "certfile=None, keyfile=None, tls_insecure=False, reconnect_max=2.0)")
         "Connects the model to an MQTT broker and returns the `MqttBridge`.\n"
         "\n"
         "Each source channel is subscribed as an MQTT topic (the channel without its leading\n"
         "slash, under `prefix`), and its messages are written to the source. Every target is\n"
         "published on its topic at once and then whenever it moves by more than `min_change`:\n"
         "the model updates itself in the background, as for `subscribe`. The bridge publishes\n"
         "\"online\" (retained) on `prefix`/fenlo/status, and \"offline\" as its last will and when\n"
         "closed. `username` with `password` or `password_file` (its first line) log in; `tls`,\n"
         "or a `cafile`, connects over TLS (`certfile` and `keyfile`: a client certificate;\n"
         "`tls_insecure`: the broker's certificate need not name `host`). Returns once\n"
         "subscribed; raises `ConnectionError` at once when the broker refuses the connection,\n"
         "and when it takes longer than `timeout` seconds (None: no limit). Lost connections are\n"
         "made again in the background (waiting at most `reconnect_max` seconds between\n"
         "attempts), and the targets published again."},
    {"save", FENLO_PY_FASTCALL(fenlo_save), METH_FASTCALL | METH_KEYWORDS,
     FENLO_PY_DOC("save($self, path)")
         "Writes the compiled program, with the parameters' current values (what\n"
         "`fit_parameters` learned), to the file `path`; `Fenlo.load` runs it in any semiring\n"
         "without compiling again. The first save of a model compiles the plan that the\n"
         "semirings of the other kind read (pairs that do or do not sum to one)."},
    {"load", FENLO_PY_FASTCALL(fenlo_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     FENLO_PY_DOC("load(path, *, semiring=None, value_size=1, update_threshold=1e-3)")
         "Runs the program saved at `path` (by `save` or `fenlo compile`) in `semiring`,\n"
         "without parsing, grounding or compiling. A file that is not a saved program of this\n"
         "format version, or is damaged, raises ValueError naming the path; a file that cannot\n"
         "be read, OSError."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The slot array is static because the type refers to it. kNoConstructor leaves compile and load
// as the only ways to get a Fenlo instance, and make_type stores the new type in g_fenlo_type for
// them.
Ref make_fenlo_type() {
  static PyType_Slot slots[] = {{Py_tp_repr, reinterpret_cast<void*>(fenlo_repr)},
                                FENLO_PY_HOLDER_SLOTS(FenloObject,
                                             "A Python wrapper for the high-level `Fenlo` language compiler and runtime.",
                                             fenlo_methods)};
  return make_type<FenloObject>("fenlo.Fenlo", slots, kNoConstructor, &g_fenlo_type);
}

}  // namespace fenlo::py
