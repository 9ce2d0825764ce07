// The Python classes of the module: how the module makes their types, and how the classes
// make each other's objects.
#pragma once

#include "python_api/conversions.hpp"
#include "python_api/holder.hpp"

#include <memory>
#include <variant>

#include "channels/change_inbox.hpp"
#include "channels/ipc.hpp"
#include "circuit/reactive.hpp"
#include "model/model.hpp"

namespace fenlo::py {

// One shared circuit handle per semiring, in tag order.
using RCVariant = AnyCircuit;

// The running model behind its mutex.
using ModelHandle = std::shared_ptr<Guarded<std::unique_ptr<Model>>>;

// What a Fenlo object holds: its model and, once something subscribed, the inbox of its
// subscriptions with the fenlo._live.Live object that runs their callbacks. The last two
// are read and set only with the interpreter lock held.
struct FenloObject {
  explicit FenloObject(ModelHandle model) : model(std::move(model)) {}
  FenloObject(FenloObject&&) noexcept = default;
  // The callback thread waits on the inbox, not on this object: closing it lets the
  // thread end when the model goes.
  ~FenloObject() {
    if (inbox) inbox->close();
  }

  ModelHandle model;
  std::shared_ptr<ChangeInbox> inbox;
  Ref live;
};

// Runs f(model) with the interpreter lock released and the model's mutex held; `self` is a
// Fenlo object.
template <class F>
auto with_model(PyObject* self, F&& f) {
  ModelHandle handle = value_of<FenloObject>(self).model;
  return without_gil([&] { return locked(*handle, [&](std::unique_ptr<Model>& model) { return f(*model); }); });
}

// The type objects, made once by the module; each call returns a new reference.
Ref make_fenlo_type();               // py_fenlo.cpp
Ref make_reactive_circuit_type();    // py_reactive_circuit.cpp
Ref make_shared_vector_type();       // py_writers.cpp, as the writer types
Ref make_probability_writer_type();
Ref make_density_writer_type();
Ref make_number_writer_type();
Ref make_boolean_writer_type();
Ref make_categorical_writer_type();
Ref make_inbox_type();               // py_live.cpp
Ref make_mqtt_bridge_type();         // py_mqtt.cpp

// Fenlo.connect_mqtt (py_mqtt.cpp), listed in the Fenlo class's method table.
PyObject* fenlo_connect_mqtt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// New Python objects around native values.
Ref wrap_circuit(RCVariant circuit);
Ref wrap_shared_vector(ValueHolder holder);
Ref typed_writer_to_py(TypedWriter writer);
Ref wrap_inbox(std::shared_ptr<ChangeInbox> inbox);

}  // namespace fenlo::py
