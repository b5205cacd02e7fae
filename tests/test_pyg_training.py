"""The PyG training example learns: its loss goes down, with and without trim_to_layer."""

import pytest

from examples import pyg_training
from examples.relational_data import make_relational_graph


@pytest.mark.parametrize("trim", [False, True], ids=["full", "trim_to_layer"])
def test_training_loss_goes_down(trim):
    losses = pyg_training.train(epochs=3, trim=trim)
    assert losses[-1] < 0.7 * losses[0], losses


def test_relational_graph_shape_and_times():
    data = make_relational_graph(50, 7, 400, feature_dim=4, seed=3)
    assert data.node_types == ["customer", "product", "transaction"]
    assert {nt: data[nt].num_nodes for nt in data.node_types} == {
        "customer": 50,
        "product": 7,
        "transaction": 400,
    }
    for node_type in data.node_types:
        assert data[node_type].x.shape[1] == 4
        assert data[node_type].time.dtype.is_floating_point is False
    of = data["transaction", "of", "customer"].edge_index
    buys = data["transaction", "buys", "product"].edge_index
    assert (data["customer", "rev_of", "transaction"].edge_index == of.flip(0)).all()
    assert (data["product", "rev_buys", "transaction"].edge_index == buys.flip(0)).all()
    time = data["transaction"].time
    assert (time >= data["customer"].time[of[1]]).all()
    assert (time >= data["product"].time[buys[1]]).all()
    assert set(data["customer"].y.tolist()) <= {0, 1}
