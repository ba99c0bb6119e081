// Command govmomi_peer decodes a saved RetrievePropertiesEx response the way govmomi's SOAP
// client does (vim25/xml decoder with the vim25 type map into methods.RetrievePropertiesExBody),
// repeated -n times, and prints objects per second and the peak resident set size.
//
// Build in GOPATH mode against Debian's govmomi package:
//
//	GO111MODULE=off GOPATH=/tmp/gopath-bench:/usr/share/gocode go build -o govmomi_peer ./bench/govmomi_peer
package main

import (
	"bytes"
	"flag"
	"fmt"
	"os"
	"syscall"
	"time"

	"github.com/vmware/govmomi/vim25/methods"
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
	"github.com/vmware/govmomi/vim25/xml"
)

// decode mirrors soap.Client.RoundTrip's handling of a 200 response body.
func decode(body []byte) (*types.RetrievePropertiesExResponse, error) {
	var resBody methods.RetrievePropertiesExBody
	resEnv := soap.Envelope{Body: &resBody}
	dec := xml.NewDecoder(bytes.NewReader(body))
	dec.TypeFunc = types.TypeFunc()
	if err := dec.Decode(&resEnv); err != nil {
		return nil, err
	}
	if f := resBody.Fault(); f != nil {
		return nil, soap.WrapSoapFault(f)
	}
	if resBody.Res == nil || resBody.Res.Returnval == nil {
		return nil, fmt.Errorf("no returnval in response")
	}
	return resBody.Res, nil
}

// check verifies that every object came back with typed summary, config and guest values, so a
// decoder that silently skipped the payload would not be measured as fast.
func check(res *types.RetrievePropertiesExResponse, want int) error {
	objs := res.Returnval.Objects
	if len(objs) != want {
		return fmt.Errorf("decoded %d objects, want %d", len(objs), want)
	}
	for i := range objs {
		var summary, config, guest bool
		for _, p := range objs[i].PropSet {
			switch v := p.Val.(type) {
			case types.VirtualMachineSummary:
				summary = v.Config.Name != ""
			case types.VirtualMachineConfigInfo:
				config = len(v.Hardware.Device) > 0
			case types.GuestInfo:
				guest = len(v.Net) > 0
			}
		}
		if !summary || !config || !guest {
			return fmt.Errorf("object %d (%s): typed values missing (summary=%v config=%v guest=%v)",
				i, objs[i].Obj.Value, summary, config, guest)
		}
	}
	return nil
}

func main() {
	file := flag.String("file", "", "response body to decode (required)")
	n := flag.Int("n", 5, "timed decode iterations")
	want := flag.Int("objects", 10000, "expected number of objects per response")
	loadMo := flag.Bool("mo", false, "also load the objects into []mo.VirtualMachine, as property.Collector.Retrieve does")
	flag.Parse()
	if *file == "" || *n < 1 {
		flag.Usage()
		os.Exit(2)
	}
	body, err := os.ReadFile(*file)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}

	var decoded int
	start := time.Now()
	for i := 0; i < *n; i++ {
		r, err := decode(body)
		if err != nil {
			fmt.Fprintln(os.Stderr, "govmomi_peer:", err)
			os.Exit(1)
		}
		if *loadMo {
			var vms []mo.VirtualMachine
			if err := mo.LoadObjectContent(r.Returnval.Objects, &vms); err != nil {
				fmt.Fprintln(os.Stderr, "govmomi_peer:", err)
				os.Exit(1)
			}
			decoded += len(vms)
		} else {
			decoded += len(r.Returnval.Objects)
		}
		if i == 0 {
			// Cheap next to the decode; done here so no earlier result stays alive.
			if err := check(r, *want); err != nil {
				fmt.Fprintln(os.Stderr, "govmomi_peer:", err)
				os.Exit(1)
			}
		}
	}
	elapsed := time.Since(start).Seconds()

	var ru syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &ru); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("govmomi_peer: iterations=%d objects=%d seconds=%.3f ms_per_response=%.1f obj_per_s=%.0f peak_rss_MiB=%.1f response_MiB=%.1f mo=%v\n",
		*n, decoded, elapsed, elapsed*1000/float64(*n), float64(decoded)/elapsed,
		float64(ru.Maxrss)/1024.0, float64(len(body))/(1024*1024), *loadMo)
}
