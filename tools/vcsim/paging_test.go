package main

import (
	"context"
	"fmt"
	"testing"

	"github.com/vmware/govmomi"
	"github.com/vmware/govmomi/simulator"
	"github.com/vmware/govmomi/view"
	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// vmSpec reads the name and instance UUID of every VM of a container view.
func vmSpec(v types.ManagedObjectReference) []types.PropertyFilterSpec {
	return []types.PropertyFilterSpec{{
		ObjectSet: []types.ObjectSpec{{
			Obj:       v,
			Skip:      types.NewBool(true),
			SelectSet: []types.BaseSelectionSpec{&types.TraversalSpec{Type: v.Type, Path: "view"}},
		}},
		PropSet: []types.PropertySpec{{Type: "VirtualMachine", PathSet: []string{"name", "config.instanceUuid"}}},
	}}
}

// describe is one object as "moref name uuid", property values in path order.
func describe(oc types.ObjectContent) string {
	s := oc.Obj.Value
	for _, p := range oc.PropSet {
		s += fmt.Sprintf(" %s=%v", p.Name, p.Val)
	}
	return s
}

func isInvalidArgument(err error) bool {
	if !soap.IsSoapFault(err) {
		return false
	}
	_, ok := soap.ToSoapFault(err).VimFault().(types.InvalidArgument)
	return ok
}

func vmView(t *testing.T, c *govmomi.Client) types.ManagedObjectReference {
	t.Helper()
	v, err := view.NewManager(c.Client).CreateContainerView(context.Background(),
		c.ServiceContent.RootFolder, []string{"VirtualMachine"}, true)
	if err != nil {
		t.Fatal(err)
	}
	return v.Reference()
}

// TestRetrievePropertiesExPages: with maxObjects the answer comes in pages of that size with a
// continuation token on every page but the last; together they are the unpaged answer, in its
// order. A token read to the end is no longer valid.
func TestRetrievePropertiesExPages(t *testing.T) {
	m := simulator.ESX()
	m.Machine = 20
	c, done := served(t, m)
	defer done()
	ctx := context.Background()
	pc := c.ServiceContent.PropertyCollector
	spec := vmSpec(vmView(t, c))

	whole, err := methods.RetrievePropertiesEx(ctx, c.Client, &types.RetrievePropertiesEx{This: pc, SpecSet: spec})
	if err != nil {
		t.Fatal(err)
	}
	if whole.Returnval.Token != "" || len(whole.Returnval.Objects) != 20 {
		t.Fatalf("unpaged: %d objects, token %q; want 20 and none", len(whole.Returnval.Objects), whole.Returnval.Token)
	}

	const pageSize = 8 // 20 objects: 2.5 pages
	first, err := methods.RetrievePropertiesEx(ctx, c.Client, &types.RetrievePropertiesEx{
		This: pc, SpecSet: spec, Options: types.RetrieveOptions{MaxObjects: pageSize}})
	if err != nil {
		t.Fatal(err)
	}
	page := *first.Returnval
	var sizes []int
	var got []types.ObjectContent
	for {
		sizes = append(sizes, len(page.Objects))
		got = append(got, page.Objects...)
		if page.Token == "" {
			break
		}
		if len(sizes) > 10 {
			t.Fatalf("still a token after %d pages", len(sizes))
		}
		token := page.Token
		next, err := methods.ContinueRetrievePropertiesEx(ctx, c.Client, &types.ContinueRetrievePropertiesEx{This: pc, Token: token})
		if err != nil {
			t.Fatal(err)
		}
		page = next.Returnval
		if page.Token == "" {
			_, err := methods.ContinueRetrievePropertiesEx(ctx, c.Client, &types.ContinueRetrievePropertiesEx{This: pc, Token: token})
			if !isInvalidArgument(err) {
				t.Errorf("continuing after the last page: %v, want InvalidArgument", err)
			}
		}
	}
	if fmt.Sprint(sizes) != "[8 8 4]" {
		t.Errorf("page sizes %v, want [8 8 4]", sizes)
	}
	if len(got) != len(whole.Returnval.Objects) {
		t.Fatalf("%d objects over the pages, %d unpaged", len(got), len(whole.Returnval.Objects))
	}
	for i := range got {
		if a, b := describe(got[i]), describe(whole.Returnval.Objects[i]); a != b {
			t.Errorf("object %d: paged %q, unpaged %q", i, a, b)
		}
	}
}

// TestCancelRetrievePropertiesEx: a cancelled retrieval's token is no longer valid; so is one
// never handed out. A maxObjects at or above the object count answers one page without token.
func TestCancelRetrievePropertiesEx(t *testing.T) {
	m := simulator.ESX()
	m.Machine = 5
	c, done := served(t, m)
	defer done()
	ctx := context.Background()
	pc := c.ServiceContent.PropertyCollector
	spec := vmSpec(vmView(t, c))

	all, err := methods.RetrievePropertiesEx(ctx, c.Client, &types.RetrievePropertiesEx{
		This: pc, SpecSet: spec, Options: types.RetrieveOptions{MaxObjects: 5}})
	if err != nil {
		t.Fatal(err)
	}
	if all.Returnval.Token != "" || len(all.Returnval.Objects) != 5 {
		t.Errorf("maxObjects 5 of 5: %d objects, token %q", len(all.Returnval.Objects), all.Returnval.Token)
	}

	first, err := methods.RetrievePropertiesEx(ctx, c.Client, &types.RetrievePropertiesEx{
		This: pc, SpecSet: spec, Options: types.RetrieveOptions{MaxObjects: 2}})
	if err != nil {
		t.Fatal(err)
	}
	token := first.Returnval.Token
	if token == "" {
		t.Fatal("no token for the first of 3 pages")
	}
	if _, err := methods.CancelRetrievePropertiesEx(ctx, c.Client, &types.CancelRetrievePropertiesEx{This: pc, Token: token}); err != nil {
		t.Fatal(err)
	}
	for _, tk := range []string{token, "no-such-token"} {
		_, err := methods.ContinueRetrievePropertiesEx(ctx, c.Client, &types.ContinueRetrievePropertiesEx{This: pc, Token: tk})
		if !isInvalidArgument(err) {
			t.Errorf("continue %q: %v, want InvalidArgument", tk, err)
		}
		_, err = methods.CancelRetrievePropertiesEx(ctx, c.Client, &types.CancelRetrievePropertiesEx{This: pc, Token: tk})
		if !isInvalidArgument(err) {
			t.Errorf("cancel %q: %v, want InvalidArgument", tk, err)
		}
	}
}
