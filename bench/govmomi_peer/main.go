// Command govmomi_peer decodes a saved RetrievePropertiesEx response the way govmomi's SOAP
// client does (vim25/xml decoder with the vim25 type map into methods.RetrievePropertiesExBody),
// repeated -n times, and prints objects per second and the peak resident set size. With -pages
// it decodes the page files of a paged retrieval instead (the first page a
// RetrievePropertiesExResponse, the others ContinueRetrievePropertiesExResponse), one file at a
// time in name order, keeping every page's objects as a client collecting the result would.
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
	"path/filepath"
	"runtime"
	"sort"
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

// decodeContinue is decode for a ContinueRetrievePropertiesEx response.
func decodeContinue(body []byte) (*types.RetrieveResult, error) {
	var resBody methods.ContinueRetrievePropertiesExBody
	resEnv := soap.Envelope{Body: &resBody}
	dec := xml.NewDecoder(bytes.NewReader(body))
	dec.TypeFunc = types.TypeFunc()
	if err := dec.Decode(&resEnv); err != nil {
		return nil, err
	}
	if f := resBody.Fault(); f != nil {
		return nil, soap.WrapSoapFault(f)
	}
	if resBody.Res == nil {
		return nil, fmt.Errorf("no returnval in response")
	}
	return &resBody.Res.Returnval, nil
}

// retrievePages reads and decodes the page files one at a time and returns every page's objects;
// every page but the last must carry a token.
func retrievePages(files []string) ([]types.ObjectContent, error) {
	var objects []types.ObjectContent
	for i, f := range files {
		body, err := os.ReadFile(f)
		if err != nil {
			return nil, err
		}
		var page *types.RetrieveResult
		if i == 0 {
			res, err := decode(body)
			if err != nil {
				return nil, fmt.Errorf("%s: %v", f, err)
			}
			page = res.Returnval
		} else if page, err = decodeContinue(body); err != nil {
			return nil, fmt.Errorf("%s: %v", f, err)
		}
		if (page.Token == "") != (i == len(files)-1) {
			return nil, fmt.Errorf("%s: token %q on page %d of %d", f, page.Token, i+1, len(files))
		}
		objects = append(objects, page.Objects...)
	}
	return objects, nil
}

// runPages times -n paged retrievals from the page files of dir; the heap is collected between
// retrievals (outside the timing), so the peak is that of one retrieval.
func runPages(dir string, n, want int, loadMo bool) {
	files, err := filepath.Glob(filepath.Join(dir, "*.xml"))
	if err != nil || len(files) == 0 {
		fmt.Fprintln(os.Stderr, "govmomi_peer: no page files in", dir)
		os.Exit(1)
	}
	sort.Strings(files)
	var decoded int
	var elapsed time.Duration
	for i := 0; i < n; i++ {
		runtime.GC()
		start := time.Now()
		objects, err := retrievePages(files)
		if err == nil && loadMo {
			var vms []mo.VirtualMachine
			err = mo.LoadObjectContent(objects, &vms)
			decoded += len(vms)
		} else {
			decoded += len(objects)
		}
		elapsed += time.Since(start)
		if err != nil {
			fmt.Fprintln(os.Stderr, "govmomi_peer:", err)
			os.Exit(1)
		}
		if i == 0 {
			res := &types.RetrievePropertiesExResponse{Returnval: &types.RetrieveResult{Objects: objects}}
			if err := check(res, want); err != nil {
				fmt.Fprintln(os.Stderr, "govmomi_peer:", err)
				os.Exit(1)
			}
		}
	}
	var ru syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &ru); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	s := elapsed.Seconds()
	fmt.Printf("govmomi_peer: iterations=%d objects=%d pages=%d seconds=%.3f ms_per_retrieval=%.1f obj_per_s=%.0f peak_rss_MiB=%.1f mo=%v\n",
		n, decoded, len(files), s, s*1000/float64(n), float64(decoded)/s, float64(ru.Maxrss)/1024.0, loadMo)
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
	pages := flag.String("pages", "", "directory of the page files of a paged retrieval (instead of -file)")
	flag.Parse()
	if (*file == "") == (*pages == "") || *n < 1 {
		flag.Usage()
		os.Exit(2)
	}
	if *pages != "" {
		runPages(*pages, *n, *want, *loadMo)
		return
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
